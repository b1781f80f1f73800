#!/usr/bin/env python3
"""Writes large test PDFs for bench/pdf_sign.sh (never committed, made at bench time).

  make_big_pdf.py images OUT SIZE_MIB [PAGES]   a few pages, each with one large raw RGB image
  make_big_pdf.py pages OUT COUNT               many small pages, each with its own content stream
"""
import os
import sys


class Writer:
    def __init__(self, path):
        self.f = open(path, "wb")
        self.offsets = {}
        self.pos = 0
        self.put(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")

    def put(self, data):
        self.f.write(data)
        self.pos += len(data)

    def obj(self, num, body):
        self.offsets[num] = self.pos
        self.put(b"%d 0 obj\n%s\nendobj\n" % (num, body))

    def stream_obj(self, num, dict_text, length, chunks):
        self.offsets[num] = self.pos
        self.put(b"%d 0 obj\n<< %s /Length %d >>\nstream\n" % (num, dict_text, length))
        for c in chunks:
            self.put(c)
        self.put(b"\nendstream\nendobj\n")

    def finish(self, root):
        size = max(self.offsets) + 1
        xref = self.pos
        self.put(b"xref\n0 %d\n0000000000 65535 f \n" % size)
        for n in range(1, size):
            self.put(b"%010d 00000 n \n" % self.offsets[n])
        self.put(b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, root, xref))
        self.f.close()


def random_chunks(total):
    left = total
    while left:
        n = min(left, 1 << 22)
        yield os.urandom(n)
        left -= n


def images(path, size_mib, pages):
    w = Writer(path)
    width = 4096
    per_page = size_mib * 1048576 // pages
    height = max(1, per_page // (width * 3))
    kids = []
    for i in range(pages):
        page, content, image = 3 + 3 * i, 4 + 3 * i, 5 + 3 * i
        kids.append(page)
        w.obj(page, b"<< /Type /Page /Parent 2 0 R /Resources << /XObject << /Im0 %d 0 R >> >> /Contents %d 0 R >>"
              % (image, content))
        draw = b"q 612 0 0 792 0 0 cm /Im0 Do Q"
        w.stream_obj(content, b"", len(draw), [draw])
        w.stream_obj(image, b"/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                     b"/BitsPerComponent 8" % (width, height), width * height * 3,
                     random_chunks(width * height * 3))
    w.obj(2, b"<< /Type /Pages /Kids [%s] /Count %d /MediaBox [0 0 612 792] >>"
          % (b" ".join(b"%d 0 R" % k for k in kids), pages))
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.finish(1)


def many_pages(path, count):
    w = Writer(path)
    kids = []
    w.obj(3, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    for i in range(count):
        page, content = 4 + 2 * i, 5 + 2 * i
        kids.append(page)
        w.obj(page, b"<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>"
              % content)
        draw = b"BT /F1 24 Tf 72 700 Td (Page %d) Tj ET" % (i + 1)
        w.stream_obj(content, b"", len(draw), [draw])
    w.obj(2, b"<< /Type /Pages /Kids [%s] /Count %d /MediaBox [0 0 612 792] >>"
          % (b" ".join(b"%d 0 R" % k for k in kids), count))
    w.obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.finish(1)


if __name__ == "__main__":
    kind, out = sys.argv[1], sys.argv[2]
    if kind == "images":
        images(out, int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 4)
    elif kind == "pages":
        many_pages(out, int(sys.argv[3]))
    else:
        sys.exit(__doc__)
