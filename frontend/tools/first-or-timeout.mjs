// The first of `promises` to settle, or `timedOut` once `ms` have passed. The timer is cleared as
// soon as the race is decided: a pending timer would keep node running until it fires, long after
// the work it bounded was done.
export function firstOrTimeout(promises, ms, timedOut) {
  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve(timedOut), ms);
  });
  return Promise.race([...promises, timeout]).finally(() => clearTimeout(timer));
}
