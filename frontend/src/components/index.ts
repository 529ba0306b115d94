export * from "./Alert";
export * from "./Badge";
export * from "./Button";
export * from "./Card";
export * from "./CopyButton";
export * from "./Dialog";
export * from "./Form";
export * from "./Icon";
