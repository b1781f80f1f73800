import type { JSX } from "solid-js";
import wordmark from "../assets/kavrelkey.png";
import { AppVersion } from "./AppVersion";

/** The dark header band that carries the product's wordmark. */
export function Hero(props: { children?: JSX.Element }) {
  return (
    <header class="relative shrink-0 bg-(image:--hero-grad) px-5 pt-5 pb-4 text-white">
      <div class="flex items-center justify-between gap-3">
        <img src={wordmark} alt="KavrelKey" class="h-9 w-auto select-none" draggable={false} />
        <AppVersion class="kk-chip bg-white/10 text-cyan-300" />
      </div>
      {props.children}
    </header>
  );
}
