// A portal page signing a PDF through the bridge, on Node (pades_client.mjs
// holds the exchange itself).
//
//     node page.mjs URL ORIGIN OUT.pdf
//
// Prints "READY" after phase 1 and "SIGNED" once OUT.pdf is written; any
// reply that is not the expected one is printed and ends with exit code 1.
import { createHash } from 'node:crypto';
import { writeFileSync } from 'node:fs';

import WebSocket from 'ws';

import { replyQueue, signThroughBridge, Unexpected } from './pades_client.mjs';

const [url, origin, out] = process.argv.slice(2);

// An open connection to the bridge, with the page's Origin.
async function connect() {
    const ws = new WebSocket(url, { origin });
    const replies = replyQueue();
    ws.on('message', (data) => replies.onText(data.toString()));
    ws.on('close', () => replies.onClose());
    await new Promise((resolve, reject) => {
        ws.on('open', resolve);
        ws.on('error', reject);
    });
    return { ws, send: (text) => ws.send(text), next: replies.next };
}

const sha256 = async (data) => createHash('sha256').update(data).digest();

try {
    const conn = await connect();
    const signed = await signThroughBridge(conn, sha256, async () => console.log('READY'));
    writeFileSync(out, signed);
    console.log('SIGNED');
    conn.ws.close();
} catch (error) {
    if (!(error instanceof Unexpected)) throw error;
    console.log(error.message);
    process.exit(1);
}
