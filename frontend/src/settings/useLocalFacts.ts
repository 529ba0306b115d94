import { useEffect, useState } from "react";
import { commands } from "../bridge/ipc";

export interface Monitor {
  index: number;
  width: number;
  height: number;
  primary: boolean;
}

export interface LocalAddress {
  ip: string;
  name: string;
}

// This computer's screens (for the screen to share) and network addresses (for the network
// section), asked once when the page opens.
export function useLocalFacts() {
  const [monitors, setMonitors] = useState<Monitor[]>([]);
  const [monitorsFailed, setMonitorsFailed] = useState(false);
  const [addresses, setAddresses] = useState<LocalAddress[]>([]);

  useEffect(() => {
    let alive = true;
    commands.monitors().then(
      (list) => alive && setMonitors(Array.isArray(list) ? (list as Monitor[]) : []),
      () => alive && setMonitorsFailed(true),
    );
    commands.localAddresses().then(
      (list) => alive && setAddresses(Array.isArray(list) ? list : []),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  return { monitors, monitorsFailed, addresses };
}
