// A portal page's two-phase PAdES exchange with the bridge, the same on Node
// and in the browser: phase 1 asks for the certificate, the page builds the
// CMS signed attributes itself, phase 2 has the token sign their DER, and the
// page puts the signature into the document.
//
// The caller brings the connection ({ send(text), next() } where next
// resolves to the following reply, or null once the connection closed) and
// a SHA-256 function (bytes -> Promise<Uint8Array>). `Buffer` is Node's, or
// the npm buffer package in the browser bundle.
import { pdflibAddPlaceholder } from '@signpdf/placeholder-pdf-lib';
import { SignPdf } from '@signpdf/signpdf';
import { Signer, SUBFILTER_ETSI_CADES_DETACHED } from '@signpdf/utils';
import * as asn1js from 'asn1js';
import { PDFDocument, StandardFonts } from 'pdf-lib';
import * as pkijs from 'pkijs';

export const PHASE_ONE = JSON.stringify({ type: '80354763cafbe996', description: 'contract.pdf' });

const OID = {
    data: '1.2.840.113549.1.7.1',
    signedData: '1.2.840.113549.1.7.2',
    contentType: '1.2.840.113549.1.9.3',
    messageDigest: '1.2.840.113549.1.9.4',
    sha256: '2.16.840.1.101.3.4.2.1',
    rsaEncryption: '1.2.840.113549.1.1.1',
};

// A reply the page did not expect; the message is the line to print.
export class Unexpected extends Error {}

function expect(reply, status) {
    let value = null;
    try {
        value = reply && JSON.parse(reply);
    } catch {}
    if (!value || value.status !== status) throw new Unexpected(`UNEXPECTED ${reply}`);
    return value;
}

function bytes(buffer) {
    return buffer.buffer.slice(buffer.byteOffset, buffer.byteOffset + buffer.byteLength);
}

class BridgeSigner extends Signer {
    constructor(conn, sha256, certificate) {
        super();
        this.conn = conn;
        this.sha256 = sha256;
        this.certificate = certificate;
    }

    async sign(content) {
        const cert = pkijs.Certificate.fromBER(bytes(this.certificate));
        const digest = await this.sha256(new Uint8Array(content));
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
        this.conn.send(JSON.stringify({ toSign: toSign.toString('base64') }));
        const reply = expect(await this.conn.next(), 'success');
        if (reply.certificate !== this.certificate.toString('base64')) throw new Unexpected('CERTIFICATE CHANGED');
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

// Runs both phases on an open connection; resolves to the signed PDF (a
// Buffer). `onReady` runs once phase 1 has answered.
export async function signThroughBridge(conn, sha256, onReady = async () => {}) {
    conn.send(PHASE_ONE);
    const ready = expect(await conn.next(), 'ready');
    await onReady();
    const signer = new BridgeSigner(conn, sha256, Buffer.from(ready.certificate, 'base64'));
    return new SignPdf().sign(await document(), signer);
}

// The replies of one connection, in order, from a socket that calls
// `onText(text)` per text message and `onClose()` once closed.
export function replyQueue() {
    const queue = [];
    const waiting = [];
    let closed = false;
    return {
        onText(text) {
            if (waiting.length) waiting.shift()(text);
            else queue.push(text);
        },
        onClose() {
            closed = true;
            waiting.splice(0).forEach((resolve) => resolve(null));
        },
        next() {
            if (queue.length) return Promise.resolve(queue.shift());
            if (closed) return Promise.resolve(null);
            return new Promise((resolve) => waiting.push(resolve));
        },
    };
}
