// A counter of the page's walks of its users, for the tests that show a
// cost per operation (mentions looked up by name, not by a walk of every
// user held). Run in the page: `countWalks(S.users)` counts, from then on,
// every record its iterators and forEach visit, and answers a function
// that reads the count. It has no imports, so that its text can be sent to
// a page as it is (`${countWalks}`).
export function countWalks(users) {
  let visited = 0;
  const counted = (it) => ({ [Symbol.iterator]() { return this; }, next() { const r = it.next(); if (!r.done) visited += 1; return r; } });
  for (const walk of ['values', 'keys', 'entries']) {
    const own = Map.prototype[walk];
    users[walk] = function () { return counted(own.call(this)); };
  }
  users[Symbol.iterator] = users.entries;
  const ownForEach = Map.prototype.forEach;
  users.forEach = function (fn, self) { ownForEach.call(this, (v, k, m) => { visited += 1; fn.call(self, v, k, m); }); };
  return () => visited;
}
