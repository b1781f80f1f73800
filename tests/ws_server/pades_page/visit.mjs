// Visits a page in headless chromium as its user would: presses one button and
// prints the answer the page then shows under it.
//
//     node visit.mjs URL BUTTON_TESTID ANSWER_TESTID [SCREENSHOT.png [LINK_TESTID=OUT]]
//
// Waits (up to 10 minutes) for the answer element to carry data-ok, then
// prints "ANSWER <ok> <its text as JSON>", keeps the page's picture and, when
// asked, saves what the link LINK_TESTID downloads as OUT. The page's server may still be
// starting: loading is tried again until it answers. A failure prints
// "FAILED <why>" and exits with 1.
import { chromium } from 'playwright-core';

const [url, button, answer, screenshot, download] = process.argv.slice(2);
if (!answer) {
    console.log('FAILED usage: visit.mjs URL BUTTON_TESTID ANSWER_TESTID');
    process.exit(1);
}

async function load(page) {
    for (let tries = 0; ; tries++) {
        try {
            return await page.goto(url);
        } catch (error) {
            if (tries >= 100) throw error;
            await page.waitForTimeout(100);
        }
    }
}

let browser;
try {
    browser = await chromium.launch({
        downloadsPath: process.env.HOME,
        executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
        headless: true,
        args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
               '--disable-component-update', '--disable-sync'],
    });
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
    await load(page);
    await page.getByTestId(button).click();
    const shown = page.getByTestId(answer);
    await page.waitForFunction((id) => document.querySelector(`[data-testid="${id}"]`)?.dataset.ok !== undefined, answer,
                               { timeout: 600_000 });
    console.log(`ANSWER ${await shown.getAttribute('data-ok')} ${JSON.stringify(await shown.textContent())}`);
    if (screenshot) {
        await shown.scrollIntoViewIfNeeded();
        await page.screenshot({ path: screenshot });
    }
    if (download) {
        const [link, out] = [download.slice(0, download.indexOf('=')), download.slice(download.indexOf('=') + 1)];
        const [saved] = await Promise.all([page.waitForEvent('download'), page.getByTestId(link).click()]);
        await saved.saveAs(out);
    }
} catch (error) {
    console.log(`FAILED ${String(error.message ?? error).split('\n')[0]}`);
    process.exitCode = 1;
} finally {
    await browser?.close();
}
