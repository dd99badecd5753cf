// Echoes each request back as JSON; /tools/echo is what the benchmark drives.
globalThis.__tvDispatch = async function (method, path, query, body) {
  return JSON.stringify({ ok: true, result: { method, path, query, body } });
};
globalThis.main = function () { return new Promise(function () {}); };
