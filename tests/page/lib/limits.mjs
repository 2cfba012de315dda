// Limits of the waits in the page and end-to-end tests. A wait ends at its event; its limit
// says only when to give up, so it must hold on a machine busy with other work (a load
// average of several times its cores): each limit is written as the time it takes on a
// quiet machine and scaled here, and a test fails for a fault, not for load.
export const SLACK = 6;
export const limit = (ms) => ms * SLACK;
