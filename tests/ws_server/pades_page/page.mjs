// A portal page signing a PDF through the bridge, as a page would do it:
// phase 1 asks for the certificate, the page builds the CMS signed
// attributes itself, phase 2 has the token sign their DER, and the page puts
// the signature into the document.
//
//     node page.mjs URL ORIGIN OUT.pdf
//
// Prints "READY" after phase 1 and "SIGNED" once OUT.pdf is written; any
// reply that is not the expected one is printed and ends with exit code 1.
import { createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';

import { pdflibAddPlaceholder } from '@signpdf/placeholder-pdf-lib';
import { SignPdf } from '@signpdf/signpdf';
import { Signer, SUBFILTER_ETSI_CADES_DETACHED } from '@signpdf/utils';
import * as asn1js from 'asn1js';
import { PDFDocument, StandardFonts } from 'pdf-lib';
import * as pkijs from 'pkijs';
import WebSocket from 'ws';

const [url, origin, out] = process.argv.slice(2);
const OID = {
    data: '1.2.840.113549.1.7.1',
    signedData: '1.2.840.113549.1.7.2',
    contentType: '1.2.840.113549.1.9.3',
    messageDigest: '1.2.840.113549.1.9.4',
    sha256: '2.16.840.1.101.3.4.2.1',
    rsaEncryption: '1.2.840.113549.1.1.1',
};

// The replies of one connection, in order.
function connect() {
    const ws = new WebSocket(url, { origin });
    const queue = [];
    const waiting = [];
    ws.on('message', (data) => {
        const text = data.toString();
        if (waiting.length) waiting.shift()(text);
        else queue.push(text);
    });
    ws.on('close', () => waiting.splice(0).forEach((resolve) => resolve(null)));
    const opened = new Promise((resolve, reject) => {
        ws.on('open', resolve);
        ws.on('error', reject);
    });
    const next = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiting.push(r)));
    return { ws, opened, next };
}

function expect(reply, status) {
    const value = reply && JSON.parse(reply);
    if (!value || value.status !== status) {
        console.log('UNEXPECTED', reply);
        process.exit(1);
    }
    return value;
}

function bytes(buffer) {
    return buffer.buffer.slice(buffer.byteOffset, buffer.byteOffset + buffer.byteLength);
}

class BridgeSigner extends Signer {
    constructor(conn, certificate) {
        super();
        this.conn = conn;
        this.certificate = certificate;
    }

    async sign(content) {
        const cert = pkijs.Certificate.fromBER(bytes(this.certificate));
        const digest = createHash('sha256').update(content).digest();
        const signedAttrs = new pkijs.SignedAndUnsignedAttributes({
            type: 0,
            attributes: [
                new pkijs.Attribute({ type: OID.contentType, values: [new asn1js.ObjectIdentifier({ value: OID.data })] }),
                new pkijs.Attribute({ type: OID.messageDigest, values: [new asn1js.OctetString({ valueHex: bytes(digest) })] }),
            ],
        });
        // The signature covers the attributes as a SET, not as the [0] field.
        const toSign = Buffer.from(signedAttrs.toSchema().toBER());
        toSign[0] = 0x31;
        this.conn.ws.send(JSON.stringify({ toSign: toSign.toString('base64') }));
        const reply = expect(await this.conn.next(), 'success');
        if (reply.certificate !== this.certificate.toString('base64')) {
            console.log('CERTIFICATE CHANGED');
            process.exit(1);
        }
        const signerInfo = new pkijs.SignerInfo({
            version: 1,
            sid: new pkijs.IssuerAndSerialNumber({ issuer: cert.issuer, serialNumber: cert.serialNumber }),
            digestAlgorithm: new pkijs.AlgorithmIdentifier({ algorithmId: OID.sha256 }),
            signedAttrs,
            signatureAlgorithm: new pkijs.AlgorithmIdentifier({ algorithmId: OID.rsaEncryption, algorithmParams: new asn1js.Null() }),
            signature: new asn1js.OctetString({ valueHex: bytes(Buffer.from(reply.signature, 'base64')) }),
        });
        const signedData = new pkijs.SignedData({
            version: 1,
            digestAlgorithms: [new pkijs.AlgorithmIdentifier({ algorithmId: OID.sha256 })],
            encapContentInfo: new pkijs.EncapsulatedContentInfo({ eContentType: OID.data }),
            certificates: [cert],
            signerInfos: [signerInfo],
        });
        const contentInfo = new pkijs.ContentInfo({ contentType: OID.signedData, content: signedData.toSchema(true) });
        return Buffer.from(contentInfo.toSchema().toBER());
    }
}

async function document() {
    const pdfDoc = await PDFDocument.create();
    const page = pdfDoc.addPage([595, 842]);
    page.drawText('Tender contract', { x: 72, y: 760, size: 18, font: await pdfDoc.embedFont(StandardFonts.Helvetica) });
    pdflibAddPlaceholder({
        pdfDoc,
        reason: 'Approval',
        contactInfo: 'tender@example.mn',
        name: 'Test User',
        location: 'Ulaanbaatar',
        subFilter: SUBFILTER_ETSI_CADES_DETACHED,
    });
    return Buffer.from(await pdfDoc.save({ useObjectStreams: false }));
}

const conn = connect();
await conn.opened;
conn.ws.send(JSON.stringify({ type: '80354763cafbe996', description: 'contract.pdf' }));
const ready = expect(await conn.next(), 'ready');
console.log('READY');
const signed = await new SignPdf().sign(await document(), new BridgeSigner(conn, Buffer.from(ready.certificate, 'base64')));
writeFileSync(out, signed);
console.log('SIGNED');
conn.ws.close();
