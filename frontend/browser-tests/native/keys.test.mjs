// Keys typed into the real t-vano window, as a user types them (xdotool into the window on a
// private X screen): the access code typed quickly the moment its dialog shows reaches the host
// whole, and the keypad's Enter in the address field connects as the main Enter does.
import { after, before, describe, test } from "../bounded-test.mjs";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { E2EHost, XScreen, nativePrograms, until } from "./harness.mjs";
import { mainScreen, sidebar, startCheckedWindow, windowPrograms } from "./program-window.mjs";

const CI = process.env.CI === "true";
const programs = nativePrograms({ e2eHost: true });
const { tvano, shot } = windowPrograms();
const missing = [
  programs.skip,
  !(tvano && existsSync(tvano)) && "t-vano",
  !(shot && existsSync(shot)) && "ryn_x_window_shot",
  spawnSync("xdotool", ["version"]).error && "xdotool",
].filter(Boolean);
if (missing.length && CI) throw new Error(`missing: ${missing.join(", ")}`);
const skip = missing.length ? `missing: ${missing.join(", ")}` : false;

const WHITE = [0xff, 0xff, 0xff];

// The widest run of white pixels across the middle of the window: the open dialog's width (the
// identity question is 480 pixels wide, the access-code dialog 440).
function dialogWidth(img) {
  let widest = 0;
  for (let y = Math.floor(img.h / 2) - 60; y < Math.floor(img.h / 2) + 60; y += 4) {
    let run = 0;
    for (let x = 0; x < img.w; x++) {
      const i = (y * img.w + x) * 3;
      run = img.px[i] === WHITE[0] && img.px[i + 1] === WHITE[1] && img.px[i + 2] === WHITE[2] ? run + 1 : 0;
      widest = Math.max(widest, run);
    }
  }
  return widest;
}

describe("keys typed into the program's window", { skip }, () => {
  let screen;
  before(async () => {
    screen = await XScreen.start(programs, { picture: false });
  });
  after(async () => {
    await screen?.close();
  });

  test("an access code typed at 60 ms a key as its dialog shows reaches the host whole", async () => {
    const host = await E2EHost.start(programs, { seed: 41, pin: "482913" });
    const w = startCheckedWindow(screen);
    try {
      await mainScreen(w);
      await w.connectTo(host.address);
      // The keys start as soon as the dialog is drawn, as a user who knows the code types it.
      await w.pictureWhere("the access-code dialog", (img) => sidebar(img) < 1000 && Math.abs(dialogWidth(img) - 440) <= 6, 60000);
      w.xdotool("type", "--delay", "60", "482913");
      w.xdotool("key", "Return");
      // The right code admits the session; a code missing keys is refused and its dialog asks again.
      await until("session_started on the host", () => host.lines.includes("session_started"), 60000);
    } catch (e) {
      e.message += `\n-- host lines:\n${host.lines.join("\n")}\n-- program log:\n${w.log.join("\n")}`;
      throw e;
    } finally {
      await w.cleanup();
      await host.close();
    }
  });

  test("the keypad's Enter in the address field connects", async () => {
    const host = await E2EHost.start(programs, { seed: 42 });
    const w = startCheckedWindow(screen);
    try {
      await mainScreen(w);
      w.xdotool("windowfocus", "--sync", w.win);
      w.xdotool("type", "--delay", "20", host.address);
      w.xdotool("key", "KP_Enter");
      // The identity question of the first connection dims the window.
      await w.pictureWhere("the identity question", (img) => sidebar(img) < 1000, 60000);
    } catch (e) {
      e.message += `\n-- host lines:\n${host.lines.join("\n")}\n-- program log:\n${w.log.join("\n")}`;
      throw e;
    } finally {
      await w.cleanup();
      await host.close();
    }
  });
});
