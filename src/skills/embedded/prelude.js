(() => {
  tv.http = async (url, opts) =>
    JSON.parse(await tv.__http(String(url), JSON.stringify(opts || {})));
  tv.base64 = {
    encode: (s) => tv.__b64enc(s),
    decode: (s) => tv.__b64dec(s),
  };
  tv.json = (v) => JSON.stringify(v, (k, x) => (typeof x === 'bigint' ? x.toString() : x));
  tv.wsConnect = async (url, headers) =>
    JSON.parse(await tv.__wsConnect(String(url), JSON.stringify(headers || {})));
  tv.wsSend = async (h, data) => JSON.parse(await tv.__wsSend(h >>> 0, data));
  tv.wsRecv = async (h, ms) => {
    const r = JSON.parse(await tv.__wsRecv(h >>> 0, ms || 30000));
    if (r && r.ok === true && r.kind === 'data') r.data = tv.base64.decode(r.b64);
    return r;
  };
  tv.wsClose = (h) => tv.__wsClose(h >>> 0);
  tv.state = {
    get: (key) => {
      const v = JSON.parse(tv.__stateGet(String(key)));
      return v === null ? undefined : v;
    },
    set: (key, value) => {
      tv.__stateSet(String(key), value === undefined ? 'null' : tv.json(value));
    },
  };
  tv.emit = (event) => {
    tv.__emit(JSON.stringify(event || {}));
  };

  const P = {};
  P.writeVarint = (n) => {
    let v = BigInt(n);
    if (v < 0n) v += 1n << 64n;
    let out = '';
    do {
      let b = Number(v & 0x7fn);
      v >>= 7n;
      if (v > 0n) b |= 0x80;
      out += String.fromCharCode(b);
    } while (v > 0n);
    return out;
  };
  P.readVarint = (buf, pos) => {
    let i = pos || 0;
    let shift = 0n;
    let result = 0n;
    for (;;) {
      if (i >= buf.length) throw new Error('truncated varint');
      const b = buf.charCodeAt(i++);
      result += BigInt(b & 0x7f) << shift;
      if (!(b & 0x80)) return [result, i];
      shift += 7n;
      if (shift > 70n) throw new Error('varint too long');
    }
  };
  P.tag = (field, wire) => P.writeVarint((field << 3) | wire);
  P.vint = (field, n) => P.tag(field, 0) + P.writeVarint(n);
  P.ld = (field, payload) => P.tag(field, 2) + P.writeVarint(payload.length) + payload;
  P.str = (field, text) => P.ld(field, text);
  P.parse = (buf) => {
    const out = [];
    let pos = 0;
    while (pos < buf.length) {
      const [key, p1] = P.readVarint(buf, pos);
      pos = p1;
      const field = Number(key >> 3n);
      const wire = Number(key & 7n);
      let value;
      if (wire === 0) {
        [value, pos] = P.readVarint(buf, pos);
      } else if (wire === 2) {
        const [len, p2] = P.readVarint(buf, pos);
        const n = Number(len);
        value = buf.substr(p2, n);
        pos = p2 + n;
      } else if (wire === 5) {
        value = buf.substr(pos, 4);
        pos += 4;
      } else if (wire === 1) {
        value = buf.substr(pos, 8);
        pos += 8;
      } else {
        throw new Error('unsupported wire type ' + wire);
      }
      out.push({ field, wire, value });
    }
    return out;
  };
  P.parseMap = (buf) => {
    const out = {};
    const count = {};
    for (const r of P.parse(buf)) {
      const c = count[r.field] || 0;
      if (c === 0) out[r.field] = r.value;
      else if (c === 1) out[r.field] = [out[r.field], r.value];
      else out[r.field].push(r.value);
      count[r.field] = c + 1;
    }
    return out;
  };
  const be32 = (n) =>
    String.fromCharCode((n >>> 24) & 0xff, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff);
  P.grpcFrame = (payload) => '\x00' + be32(payload.length) + payload;
  P.grpcUnframe = (body) => {
    const out = [];
    let pos = 0;
    while (body.length - pos >= 5) {
      const flag = body.charCodeAt(pos);
      const len =
        ((body.charCodeAt(pos + 1) << 24) | (body.charCodeAt(pos + 2) << 16) |
         (body.charCodeAt(pos + 3) << 8) | body.charCodeAt(pos + 4)) >>> 0;
      out.push({ trailer: (flag & 0x80) !== 0, payload: body.substr(pos + 5, len) });
      pos += 5 + len;
    }
    return out;
  };
  tv.proto = P;
})();
