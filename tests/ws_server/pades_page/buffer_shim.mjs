// Gives the bundle Node's Buffer, which @signpdf and the page use.
export { Buffer } from 'buffer';
