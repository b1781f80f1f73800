// Images the front-end carries itself, read from the page's own origin.
import { bytesToBase64 } from "../model/cert";
import { invoke } from "./bridge";

/** The stamp put on a PDF when the user has saved none of their own. */
export const DEFAULT_STAMP_PATH = "/default_stamp.png";

/** The default stamp image as a PNG data URL: its own bytes, else the image drawn again. */
export async function loadDefaultStamp(): Promise<string> {
  try {
    const response = await fetch(DEFAULT_STAMP_PATH);
    if (!response.ok) throw new Error(`${DEFAULT_STAMP_PATH}: ${response.status}`);
    return `data:image/png;base64,${bytesToBase64(new Uint8Array(await response.arrayBuffer()))}`;
  } catch {
    // A web view that does not fetch from its page's own scheme still shows the image.
    return redrawn(DEFAULT_STAMP_PATH);
  }
}

function redrawn(src: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => {
      const canvas = document.createElement("canvas");
      canvas.width = image.naturalWidth;
      canvas.height = image.naturalHeight;
      const context = canvas.getContext("2d");
      if (!context) return reject(new Error("canvas 2d context unavailable"));
      context.drawImage(image, 0, 0);
      resolve(canvas.toDataURL("image/png"));
    };
    image.onerror = () => reject(new Error(`${src} did not load`));
    image.src = src;
  });
}

/** The stamp a PDF gets: the user's saved image, else the default one (`fallback`). */
export interface StampImage {
  src: string;
  fallback: boolean;
}

/** The stamp to show and send; undefined only when neither image can be had. */
export async function currentStamp(): Promise<StampImage | undefined> {
  const saved = await invoke("get_stamp").catch(() => null);
  if (saved) return { src: saved, fallback: false };
  return loadDefaultStamp().then(
    (src) => ({ src, fallback: true }),
    () => undefined,
  );
}
