// The portal page in the browser: bundled into kk-page.js, it gives the
// driver (drive.mjs) two functions on window. The browser sets the Origin
// of the WebSocket handshake to the page's own.
//
//   kkPades(wsUrl)            signs the test PDF through both phases and
//                             resolves to it in base64; calls
//                             window.kkReport('READY') after phase 1.
//   kkSend(wsUrl, text)       sends `text` and resolves to every text reply
//                             until the bridge closes the connection.
import { replyQueue, signThroughBridge } from './pades_client.mjs';

// An open connection; rejects when the handshake fails (e.g. a refused Origin).
function connect(url) {
    const ws = new WebSocket(url);
    const replies = replyQueue();
    ws.addEventListener('message', (event) => replies.onText(String(event.data)));
    ws.addEventListener('close', () => replies.onClose());
    return new Promise((resolve, reject) => {
        ws.addEventListener('open', () => resolve({ ws, send: (text) => ws.send(text), next: replies.next }));
        ws.addEventListener('error', () => reject(new Error(`cannot connect to ${url}`)));
    });
}

const sha256 = async (data) => new Uint8Array(await crypto.subtle.digest('SHA-256', data));

window.kkPades = async (wsUrl) => {
    const conn = await connect(wsUrl);
    const signed = await signThroughBridge(conn, sha256, async () => window.kkReport?.('READY'));
    conn.ws.close();
    return signed.toString('base64');
};

window.kkSend = async (wsUrl, text) => {
    const conn = await connect(wsUrl);
    conn.send(text);
    const all = [];
    for (let reply = await conn.next(); reply !== null; reply = await conn.next()) all.push(reply);
    return all;
};
