import type { InputEvent } from "../bridge/types";

export const mouseMove = (x: number, y: number): InputEvent => ({ MouseMove: { x, y } });
export const mouseButton = (button: number, down: boolean): InputEvent => ({ MouseButton: { button, down } });
export const wheel = (dx: number, dy: number): InputEvent => ({ Wheel: { dx, dy } });
export const key = (code: string, down: boolean): InputEvent => ({ Key: { code, down } });

export const isMove = (e: InputEvent): e is { MouseMove: { x: number; y: number } } => "MouseMove" in e;
export const isWheel = (e: InputEvent): e is { Wheel: { dx: number; dy: number } } => "Wheel" in e;
export const isButton = (e: InputEvent): e is { MouseButton: { button: number; down: boolean } } => "MouseButton" in e;
export const isKey = (e: InputEvent): e is { Key: { code: string; down: boolean } } => "Key" in e;

export const WHEEL_LIMIT = 12000;
export const clampWheel = (v: number) => Math.max(-WHEEL_LIMIT, Math.min(WHEEL_LIMIT, v));
