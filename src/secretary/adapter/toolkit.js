((args, markers, origins) => {
  const origin = location.origin;
  const allowed = new Set([origin].concat(Array.isArray(origins) ? origins : []));
  window.__tvRuns = window.__tvRuns || {};
  // The run this helper was made for. While that run works, its trusted input is filed under
  // it, whatever run started in the page since; a helper that outlives its run (one the
  // shared library kept) files under the run that started last.
  const ownRun = typeof __tvRunKey === 'string' ? __tvRunKey : '';
  if (ownRun && !window.__tvRuns[ownRun]) window.__tvRuns[ownRun] = {queue: [], results: {}};
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const visible = (el) => {
    try {
      if (!el) return false;
      const cs = getComputedStyle(el);
      const r = el.getBoundingClientRect();
      return cs.display !== 'none' && cs.visibility !== 'hidden' && r.width > 0 && r.height > 0;
    } catch (e) {
      return false;
    }
  };
  const wait = async (sel, timeout) => {
    const limit = timeout === undefined ? 8000 : timeout;
    const t0 = Date.now();
    for (;;) {
      const el = document.querySelector(sel);
      if (el) return el;
      if (Date.now() - t0 >= limit) throw new Error('timeout waiting for ' + sel);
      await sleep(200);
    }
  };
  const waitFn = async (fn, timeout, step) => {
    const limit = timeout === undefined ? 8000 : timeout;
    const pause = step === undefined ? 250 : step;
    const t0 = Date.now();
    for (;;) {
      let v;
      try { v = fn(); } catch (e) { v = undefined; }
      if (v) return v;
      if (Date.now() - t0 >= limit) throw new Error('timeout in waitFn');
      await sleep(pause);
    }
  };
  const scrollIntoView = async (el) => {
    try {
      el.scrollIntoView({block: 'center'});
    } catch (e) {
      try { el.scrollIntoView(); } catch (e2) {}
    }
    await sleep(300);
  };
  const click = (el) => {
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2, y = r.top + r.height / 2;
    const base = {bubbles: true, cancelable: true, view: window, clientX: x, clientY: y};
    const pointer = Object.assign({pointerId: 1, pointerType: 'mouse'}, base);
    const P = typeof PointerEvent === 'function' ? PointerEvent : MouseEvent;
    el.dispatchEvent(new P('pointerover', pointer));
    el.dispatchEvent(new P('pointerenter', pointer));
    el.dispatchEvent(new P('pointerdown', pointer));
    el.dispatchEvent(new MouseEvent('mousedown', pointer));
    el.dispatchEvent(new P('pointerup', pointer));
    el.dispatchEvent(new MouseEvent('mouseup', pointer));
    el.dispatchEvent(new MouseEvent('click', pointer));
  };
  const type = (el, text) => {
    el.focus();
    if (el.isContentEditable) {
      try { document.execCommand('selectAll', false, null); } catch (e) {}
      document.execCommand('insertText', false, text);
      el.dispatchEvent(new InputEvent('input', {bubbles: true, data: text, inputType: 'insertText'}));
      return;
    }
    const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    const setter = Object.getOwnPropertyDescriptor(proto, 'value');
    try { setter.set.call(el, text); } catch (e) { el.value = text; }
    el.dispatchEvent(new Event('input', {bubbles: true}));
    el.dispatchEvent(new Event('change', {bubbles: true}));
  };
  const tvFetch = async (url, init) => {
    const target = new URL(url, location.href);
    if (!allowed.has(target.origin)) throw new Error('tolvane.fetch: origin not allowed: ' + target.origin);
    const opts = init || {};
    opts.credentials = 'include';
    const resp = await fetch(target.href, opts);
    const text = await resp.text();
    let body = text;
    try { body = JSON.parse(text); } catch (e) {}
    return {status: resp.status, body};
  };
  const idb = (db, store, mode, fn) => new Promise((resolve, reject) => {
    let req;
    try { req = indexedDB.open(db); } catch (e) { reject(new Error('idb unavailable')); return; }
    req.onerror = () => reject(new Error('idb open failed: ' + db));
    req.onsuccess = () => {
      const conn = req.result;
      try {
        const tx = conn.transaction(store, mode || 'readonly');
        tx.oncomplete = () => conn.close();
        const out = fn(tx.objectStore(store));
        if (out && typeof out === 'object' && 'onsuccess' in out) {
          out.onsuccess = () => resolve(out.result);
          out.onerror = () => reject(new Error('idb request failed'));
        } else {
          resolve(out);
        }
      } catch (e) {
        try { conn.close(); } catch (e2) {}
        reject(e instanceof Error ? e : new Error(String(e)));
      }
    };
  });
  const fiber = (el) => {
    if (!el) return null;
    for (const k of Object.keys(el))
      if (k.startsWith('__reactFiber') || k.startsWith('__reactInternalInstance')) return el[k];
    return null;
  };
  const DROP = {};
  const plain = (v, depth) => {
    if (depth > 6) return '[deep]';
    if (v === null || v === undefined) return v;
    if (typeof v === 'function') return DROP;
    if (typeof v !== 'object') return v;
    if (typeof Node !== 'undefined' && v instanceof Node) return DROP;
    if (Array.isArray(v)) return v.slice(0, 50).map((x) => plain(x, depth + 1)).filter((x) => x !== DROP);
    const out = {};
    for (const k of Object.keys(v).slice(0, 60)) {
      try {
        const c = plain(v[k], depth + 1);
        if (c !== DROP) out[k] = c;
      } catch (e) {}
    }
    return out;
  };
  const fiberUp = (el, pred, maxDepth) => {
    let f = fiber(el);
    const limit = maxDepth === undefined ? 30 : maxDepth;
    for (let i = 0; f && i < limit; i++, f = f.return) {
      const p = f.memoizedProps;
      if (!p || typeof p !== 'object') continue;
      let ok = false;
      try { ok = !!pred(p); } catch (e) { ok = false; }
      if (ok) return plain(p, 0);
    }
    return null;
  };
  const route = () => ({path: location.pathname, query: location.search, hash: location.hash, href: location.href});
  const routeParam = (name) => {
    try { return new URLSearchParams(location.search).get(name) ?? ''; } catch (e) { return ''; }
  };
  const runEntry = () => {
    const runs = window.__tvRuns = window.__tvRuns || {};
    const id = ownRun && runs[ownRun] && runs[ownRun].done !== true ? ownRun : window.__tvRunId;
    if (!id) return null;
    if (!runs[id]) runs[id] = {queue: [], results: {}};
    return runs[id];
  };
  const trusted = (op, timeout) => new Promise((resolve) => {
    const rec = runEntry();
    if (!rec) { resolve({ok: false, error: 'no adapter run context'}); return; }
    window.__tvInputSeq = (window.__tvInputSeq || 0) + 1;
    const id = 'tvi' + window.__tvInputSeq;
    rec.queue.push(Object.assign({id}, op));
    const limit = timeout === undefined ? 10000 : timeout;
    const t0 = Date.now();
    const look = () => {
      rec.results = rec.results || {};
      if (rec.results[id] !== undefined) {
        const r = rec.results[id];
        delete rec.results[id];
        resolve(r);
        return;
      }
      if (Date.now() - t0 > limit) { resolve({ok: false, error: 'trusted input timeout'}); return; }
      setTimeout(look, 120);
    };
    setTimeout(look, 80);
  });
  const trustedClick = (x, y, pointer, timeout) =>
    trusted({op: 'click', x: Math.round(x), y: Math.round(y), pointer: pointer || 'mouse'}, timeout);
  const trustedKey = (key, code, vk, timeout) => trusted({op: 'key', key, code, vk}, timeout);
  return {args, markers, sleep, visible, wait, waitFn, scrollIntoView, click, type, fetch: tvFetch, idb, fiber,
          fiberUp, route, routeParam, trustedClick, trustedKey};
})
