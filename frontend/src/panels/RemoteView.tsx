export { RemoteView, type RemoteViewProps } from "../remote/RemoteView";
