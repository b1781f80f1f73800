// Drives the browser page (kk-page.js, bundled from browser.mjs) in headless
// chromium against a bridge:
//
//     node drive.mjs PAGE_PORT WWW_DIR WS_URL pades OUT.pdf
//     node drive.mjs PAGE_PORT WWW_DIR WS_URL send MESSAGE_JSON
//
// The page is served at http://127.0.0.1:PAGE_PORT/, beside every file of
// WWW_DIR by its path, until the flow ends. pades prints "READY" after
// phase 1, writes OUT.pdf and prints "SIGNED"; send prints "REPLY <text>" for
// each reply. A failure prints "FAILED <why>" and exits with 1.
import { createServer } from 'node:http';
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const INDEX = '<!doctype html><meta charset="utf-8"><title>Portal</title><script src="/kk-page.js"></script>';

// The page itself first, then WWW_DIR; nothing outside it.
async function answer(www, request, response) {
    const name = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
    let body = null;
    let type = 'application/octet-stream';
    if (name === '/' || name === '/index.html') {
        [body, type] = [INDEX, 'text/html'];
    } else if (name === '/kk-page.js') {
        [body, type] = [await readFile(path.join(here, 'kk-page.js')), 'text/javascript'];
    } else {
        const file = path.resolve(www, '.' + name);
        if (file.startsWith(www + path.sep)) body = await readFile(file).catch(() => null);
    }
    if (body === null) {
        response.writeHead(404).end();
        return;
    }
    response.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' }).end(body);
}

async function serve(port, www) {
    const server = createServer((request, response) =>
        answer(www, request, response).catch(() => response.writeHead(500).end()),
    );
    await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, '127.0.0.1', resolve);
    });
    return server;
}

// Runs `flow` in the page and turns a thrown error into { error }.
function inPage(page, flow, args) {
    return page.evaluate(
        async ([name, args]) => {
            try {
                return { value: await window[name](...args) };
            } catch (error) {
                return { error: error.message };
            }
        },
        [flow, args],
    );
}

// The flow's lines to print; throws an Error whose message says why it failed.
async function run(page, mode, wsUrl, arg) {
    const result = await inPage(page, mode === 'pades' ? 'kkPades' : 'kkSend', mode === 'pades' ? [wsUrl] : [wsUrl, arg]);
    if ('error' in result) throw new Error(result.error);
    if (mode === 'send') return result.value.map((reply) => `REPLY ${reply}`);
    await writeFile(arg, Buffer.from(result.value, 'base64'));
    return ['SIGNED'];
}

const [pagePort, wwwDir, wsUrl, mode, arg] = process.argv.slice(2);
if (!arg || !['pades', 'send'].includes(mode)) {
    console.log('FAILED usage: drive.mjs PAGE_PORT WWW_DIR WS_URL pades OUT.pdf|send MESSAGE_JSON');
    process.exit(1);
}

let server;
let browser;
try {
    server = await serve(Number(pagePort), path.resolve(wwwDir));
    browser = await chromium.launch({
        executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
        headless: true,
        // No sandbox: the tests may run as root, where chromium refuses it.
        args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
               '--disable-component-update', '--disable-sync'],
    });
    const page = await browser.newPage();
    await page.exposeFunction('kkReport', (line) => console.log(line));
    await page.goto(`http://127.0.0.1:${pagePort}/`);
    for (const line of await run(page, mode, wsUrl, arg)) console.log(line);
} catch (error) {
    console.log(`FAILED ${String(error.message ?? error).split('\n')[0]}`);
    process.exitCode = 1;
} finally {
    await browser?.close();
    server?.close();
}
