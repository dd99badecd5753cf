// The page bridge of the agent browser: one global, window.__zelm_ab2, whose run(action, args)
// captures the page with indexed interactive elements, acts on an element given by index or
// CSS selector, and runs the element picker. Installed at the start of every main-frame
// document; a second injection into the same document changes nothing.
(function () {
  'use strict';
  if (window.__zelm_ab2) return;

  const INTERACTIVE_TAGS = ['button', 'input', 'select', 'textarea', 'a', 'details', 'summary', 'option', 'optgroup'];
  const INTERACTIVE_ROLES = ['button', 'link', 'menuitem', 'option', 'radio', 'checkbox', 'tab', 'textbox', 'combobox',
    'slider', 'spinbutton', 'search', 'searchbox', 'row', 'cell', 'gridcell', 'listbox'];
  const SEARCH_HINTS = ['search', 'magnify', 'glass', 'lookup', 'find', 'query', 'search-icon', 'search-btn',
    'search-button', 'searchbox'];
  const ATTRS = ['type', 'placeholder', 'aria-label', 'title', 'role', 'value', 'name', 'alt', 'aria-expanded',
    'aria-checked', 'data-state', 'href'];
  const DEFAULT_LIMIT = 384;

  let indexMap = new Map();
  let nextIndex = 1;

  function isVisible(el) {
    if (!el || el.nodeType !== 1) return false;
    const style = window.getComputedStyle(el);
    if (el.offsetParent === null && el !== document.body && el !== document.documentElement &&
        style.position !== 'fixed') return false;
    if (style.display === 'none' || style.visibility === 'hidden') return false;
    const opacity = parseFloat(style.opacity);
    if (!isNaN(opacity) && opacity <= 0) return false;
    return true;
  }

  function roleOf(el) {
    const r = el.getAttribute('role');
    if (r) return r;
    const tag = el.tagName.toLowerCase();
    if (tag === 'a') return 'link';
    if (tag === 'button') return 'button';
    if (tag === 'input') {
      const type = (el.getAttribute('type') || 'text').toLowerCase();
      if (type === 'checkbox') return 'checkbox';
      if (type === 'radio') return 'radio';
      if (type === 'range') return 'slider';
      return 'textbox';
    }
    if (tag === 'select') return 'combobox';
    if (tag === 'textarea') return 'textbox';
    return null;
  }

  function isInteractive(el, tag, role) {
    if (tag === 'html' || tag === 'body') return false;
    if (typeof el.onclick === 'function') return true;
    if (tag === 'iframe' || tag === 'frame') {
      const r = el.getBoundingClientRect();
      if (r.width > 100 && r.height > 100) return true;
    }
    if (INTERACTIVE_TAGS.includes(tag) || (role && INTERACTIVE_ROLES.includes(role))) return true;
    if (el.hasAttribute('tabindex')) return true;
    if (el.getAttribute('onclick')) return true;
    const cls = (el.getAttribute('class') || '').toLowerCase();
    const id = (el.getAttribute('id') || '').toLowerCase();
    if (SEARCH_HINTS.some((h) => cls.includes(h) || id.includes(h))) return true;
    return window.getComputedStyle(el).cursor === 'pointer';
  }

  // A password field's value is a secret: it never leaves the page in a capture.
  function isSecret(el) {
    return el.tagName === 'INPUT' && (el.getAttribute('type') || '').toLowerCase() === 'password';
  }

  function textOf(el) {
    const tag = el.tagName;
    if (isSecret(el)) return el.getAttribute('placeholder') || '';
    if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return el.value || el.getAttribute('placeholder') || '';
    const t = (el.innerText !== undefined ? el.innerText : el.textContent) || '';
    return t.trim().slice(0, 200);
  }

  function attrsOf(el) {
    const out = {};
    const secret = isSecret(el);
    for (const name of ATTRS) {
      if (secret && name === 'value') continue;
      const v = el.getAttribute(name);
      if (v !== null && v !== '') out[name] = v;
    }
    return out;
  }

  function cssPath(el) {
    const steps = [];
    let node = el;
    while (node && node.nodeType === 1 && node !== document.documentElement) {
      let step = node.nodeName.toLowerCase();
      if (node.id) {
        steps.unshift(step + '#' + node.id);
        break;
      }
      let k = 1;
      for (let s = node.previousElementSibling; s; s = s.previousElementSibling) {
        if (s.nodeName === node.nodeName) k++;
      }
      if (k > 1) step += ':nth-of-type(' + k + ')';
      steps.unshift(step);
      let parent = node.parentNode;
      if (parent && parent.nodeType === 11 && parent.host) parent = parent.host;
      node = parent;
    }
    return steps.join(' > ');
  }

  // True when the element lies in the viewport but something else is painted over every
  // point of it that a pointer could reach (a modal, an overlay): such an element gets no
  // index, since a click would reach whatever covers it. A label that covers its own
  // control passes the click on and does not count. Elements outside the viewport cannot
  // be tested and count as reachable.
  function isOccluded(el) {
    const r = el.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return false;
    const w = window.innerWidth, h = window.innerHeight;
    if (r.right <= 0 || r.bottom <= 0 || r.left >= w || r.top >= h) return false;
    const left = Math.max(r.left, 0), right = Math.min(r.right, w);
    const top = Math.max(r.top, 0), bottom = Math.min(r.bottom, h);
    const points = [[0.5, 0.5], [0.2, 0.2], [0.8, 0.2], [0.2, 0.8], [0.8, 0.8]];
    for (const [fx, fy] of points) {
      const hit = document.elementFromPoint(left + (right - left) * fx, top + (bottom - top) * fy);
      if (!hit) return false;
      if (hit === el || el.contains(hit) || (hit.shadowRoot && hit.contains(el))) return false;
      const label = hit.closest ? hit.closest('label') : null;
      if (label && label.control === el) return false;
    }
    return true;
  }

  function rectOf(el) {
    const r = el.getBoundingClientRect();
    return {x: r.x, y: r.y, width: r.width, height: r.height, top: r.top, left: r.left, bottom: r.bottom, right: r.right};
  }

  function capture(args) {
    indexMap = new Map();
    nextIndex = 1;
    const limit = typeof args.max === 'number' && args.max > 0 ? args.max : DEFAULT_LIMIT;
    let kept = 0;
    let visited = 0;
    let cut = false;
    function visit(el, depth) {
      if (kept >= limit) {
        cut = true;
        return null;
      }
      if (!isVisible(el)) return null;
      visited++;
      const tag = el.tagName.toLowerCase();
      const role = roleOf(el);
      const interactive = isInteractive(el, tag, role) && !isOccluded(el);
      const text = textOf(el);
      const attrs = attrsOf(el);
      let index = null;
      if (interactive) {
        index = nextIndex++;
        indexMap.set(index, {element: el, selector: cssPath(el), bounds: rectOf(el)});
      }
      const children = [];
      for (const child of el.children) {
        const rec = visit(child, depth + 1);
        if (rec) {
          children.push(rec);
          kept++;
        }
      }
      const shadowOpen = !!el.shadowRoot;
      if (!interactive && !text && children.length === 0 && !shadowOpen) return null;
      return {
        tag, role, text, attrs, depth, index, isInteractive: interactive, isShadowHost: shadowOpen,
        shadowType: shadowOpen ? 'open' : null,
        isScrollable: el.scrollHeight > el.clientHeight || el.scrollWidth > el.clientWidth,
        scrollHeight: el.scrollHeight, clientHeight: el.clientHeight, children,
      };
    }
    const tree = document.body ? visit(document.body, 0) : null;
    const selectorMap = {};
    for (const [i, entry] of indexMap) selectorMap[i] = {selector: entry.selector, bounds: entry.bounds};
    const out = {url: document.location.href, title: document.title, ready: document.readyState, tree, selectorMap};
    // A capture cut at the limit says so, with about how many elements it left out.
    if (cut) {
      out.truncated = true;
      out.omitted = Math.max(0, (document.body ? document.body.getElementsByTagName('*').length : 0) - visited);
      out.limit = limit;
    }
    return out;
  }

  function resolve(args) {
    if (typeof args.index === 'number') {
      const entry = indexMap.get(args.index);
      return entry ? entry.element : null;
    }
    const sel = args.selector;
    if (typeof sel !== 'string' || sel === '') return null;
    let el = null;
    try {
      el = document.querySelector(sel);
    } catch (e) {
      el = null;
    }
    if (!el && sel.includes('#')) {
      const m = /#([^#.> ]+)/.exec(sel);
      if (m) el = document.getElementById(m[1]);
    }
    return el;
  }

  function describe(args) {
    return typeof args.index === 'number' ? String(args.index) : String(args.selector);
  }

  function click(args) {
    const el = resolve(args);
    if (!el) return {success: false, error: 'element not found: ' + describe(args)};
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    const hit = document.elementFromPoint(x, y);
    if (!hit || (hit !== el && !el.contains(hit))) {
      el.click();
      return {success: true, method: 'js-click', x, y};
    }
    const pointer = {bubbles: true, cancelable: true, pointerId: 1, pointerType: 'mouse', isPrimary: true,
      clientX: x, clientY: y, button: 0};
    el.dispatchEvent(new PointerEvent('pointerdown', pointer));
    el.dispatchEvent(new PointerEvent('pointerup', pointer));
    const mouse = {bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0};
    for (const type of ['mousedown', 'mouseup', 'click']) el.dispatchEvent(new MouseEvent(type, mouse));
    return {success: true, method: 'pointer-events', x, y};
  }

  function fill(args) {
    const el = resolve(args);
    if (!el) return {success: false, error: 'element not found: ' + describe(args)};
    el.focus();
    const text = args.text === null || args.text === undefined ? '' : String(args.text);
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    const setter = Object.getOwnPropertyDescriptor(proto, 'value').set;
    if (args.clear !== false) setter.call(el, '');
    setter.call(el, text);
    el.dispatchEvent(new Event('input', {bubbles: true}));
    el.dispatchEvent(new Event('change', {bubbles: true}));
    return {success: true, value: el.value};
  }

  function press(args) {
    let el;
    if (typeof args.index === 'number') {
      const entry = indexMap.get(args.index);
      el = entry ? entry.element : undefined;
    } else {
      el = document.activeElement || document.body;
    }
    const keys = typeof args.keys === 'string' && args.keys !== '' ? args.keys : 'Enter';
    for (const key of keys.split(' ')) {
      el.dispatchEvent(new KeyboardEvent('keydown', {key, bubbles: true, cancelable: true}));
      if (key === 'Enter' && el.form) el.form.dispatchEvent(new Event('submit', {bubbles: true, cancelable: true}));
      el.dispatchEvent(new KeyboardEvent('keyup', {key, bubbles: true, cancelable: true}));
    }
    return {success: true};
  }

  function scroll(args) {
    const direction = typeof args.direction === 'string' && args.direction !== '' ? args.direction : 'down';
    const amount = typeof args.amount === 'number' && args.amount !== 0 ? args.amount : window.innerHeight;
    const down = direction === 'down';
    const el = (typeof args.index === 'number' || args.selector) ? resolve(args) : null;
    if (el) {
      el.scrollTop += down ? amount : -amount;
    } else {
      window.scrollBy({top: down ? amount : -amount, left: 0, behavior: 'instant'});
    }
    return {success: true, scrollY: window.scrollY};
  }

  function evaluate(args) {
    const fn = new Function('"use strict"; return (' + args.code + ');');
    return Promise.resolve(fn()).then((result) => ({success: true, result}));
  }

  // Element picker.
  const picker = {active: false, result: null, box: null, label: null, ring: null, handlers: null, last: null};

  function overlay(kind, css) {
    const el = document.createElement('div');
    el.setAttribute('data-zelm-pick', kind);
    el.style.cssText = 'position:fixed;pointer-events:none;display:none;' + css;
    document.documentElement.appendChild(el);
    return el;
  }

  function ensureOverlays() {
    if (!picker.box || !picker.box.isConnected) {
      picker.box = overlay('box', 'z-index:2147483646;border:2px solid #3b82f6;background:rgba(59,130,246,.12);' +
        'border-radius:2px;transition:all .04s linear;');
    }
    if (!picker.label || !picker.label.isConnected) {
      picker.label = overlay('label', 'z-index:2147483647;max-width:420px;white-space:nowrap;overflow:hidden;' +
        'text-overflow:ellipsis;font:600 11px/1.6 system-ui,sans-serif;color:#fff;background:#2563eb;' +
        'padding:1px 6px;border-radius:3px;');
    }
  }

  function collapsed(el) {
    return ((el.innerText !== undefined ? el.innerText : el.textContent) || '').replace(/\s+/g, ' ').trim();
  }

  function hideHover() {
    if (picker.box) picker.box.style.display = 'none';
    if (picker.label) picker.label.style.display = 'none';
  }

  function hover(el) {
    ensureOverlays();
    const r = el.getBoundingClientRect();
    Object.assign(picker.box.style, {display: 'block', left: r.left + 'px', top: r.top + 'px',
      width: r.width + 'px', height: r.height + 'px'});
    let label = '<' + el.tagName.toLowerCase() + '>';
    if (el.id) label += '#' + el.id;
    const text = collapsed(el);
    if (text) label += ' · ' + text.slice(0, 60);
    picker.label.textContent = label;
    Object.assign(picker.label.style, {display: 'block', left: Math.max(2, r.left) + 'px',
      top: (r.top > 22 ? r.top - 18 : r.bottom + 2) + 'px'});
  }

  function indexOf(el) {
    for (const [i, entry] of indexMap) if (entry.element === el) return i;
    return null;
  }

  function pickRecord(el) {
    const tag = el.tagName.toLowerCase();
    const r = el.getBoundingClientRect();
    const hasValue = tag === 'input' || tag === 'textarea' || tag === 'select';
    return {
      tag, id: el.id || '', classes: Array.from(el.classList).slice(0, 8), role: roleOf(el) || '',
      text: collapsed(el).slice(0, 120),
      value: hasValue && !isSecret(el) ? String(el.value == null ? '' : el.value).slice(0, 200) : '',
      placeholder: el.getAttribute('placeholder') || '', href: tag === 'a' && el.hasAttribute('href') ? el.href : '',
      selector: cssPath(el), index: indexOf(el), rect: {x: r.left, y: r.top, width: r.width, height: r.height},
      url: document.location.href,
    };
  }

  function ownOverlay(el) {
    return !!(el && el.closest && el.closest('[data-zelm-pick]'));
  }

  function drawRing(el) {
    if (picker.ring) picker.ring.remove();
    const r = el.getBoundingClientRect();
    picker.ring = overlay('ring', 'z-index:2147483645;border:2px dashed #2563eb;border-radius:3px;' +
      'box-shadow:0 0 0 4000px rgba(37,99,235,.08);');
    Object.assign(picker.ring.style, {display: 'block', left: r.left + 'px', top: r.top + 'px',
      width: r.width + 'px', height: r.height + 'px'});
  }

  function tearDown(keep) {
    if (!picker.active && !picker.handlers) return;
    picker.active = false;
    if (picker.handlers) {
      const h = picker.handlers;
      document.removeEventListener('mousemove', h.move, true);
      document.removeEventListener('mouseover', h.over, true);
      document.removeEventListener('click', h.click, true);
      document.removeEventListener('keydown', h.key, true);
      window.removeEventListener('scroll', h.scroll, true);
    }
    picker.handlers = null;
    hideHover();
    if (!keep && picker.ring) {
      picker.ring.remove();
      picker.ring = null;
    }
  }

  function pickStart() {
    pickStop();
    picker.result = null;
    picker.active = true;
    ensureOverlays();
    const h = {
      move(e) {
        const el = document.elementFromPoint(e.clientX, e.clientY);
        if (!el || ownOverlay(el)) {
          hideHover();
          return;
        }
        if (el === picker.last) return;
        picker.last = el;
        hover(el);
      },
      over() {},
      scroll() { hideHover(); },
      click(e) {
        e.preventDefault();
        e.stopImmediatePropagation();
        const el = document.elementFromPoint(e.clientX, e.clientY);
        if (!el || ownOverlay(el)) return;
        picker.result = pickRecord(el);
        tearDown(true);
        drawRing(el);
      },
      key(e) {
        if (e.key !== 'Escape') return;
        e.preventDefault();
        e.stopImmediatePropagation();
        picker.result = {cancelled: true};
        tearDown(false);
      },
    };
    picker.handlers = h;
    document.addEventListener('mousemove', h.move, true);
    document.addEventListener('mouseover', h.over, true);
    document.addEventListener('click', h.click, true);
    document.addEventListener('keydown', h.key, true);
    window.addEventListener('scroll', h.scroll, true);
    return {success: true};
  }

  function pickStop() {
    tearDown(false);
    picker.result = null;
    return {success: true};
  }

  const handlers = {
    tree_snapshot: capture,
    snapshot: capture,
    click,
    fill,
    type: fill,
    press,
    scroll,
    eval: evaluate,
    evaluate,
    back() {
      if (history.length > 1) history.back();
      return {success: true};
    },
    forward() {
      history.forward();
      return {success: true};
    },
    reload() {
      location.reload();
      return {success: true};
    },
    pick_start: pickStart,
    pick_stop: pickStop,
    pick_result() {
      return {active: picker.active, result: picker.result};
    },
  };

  const actions = ['tree_snapshot', 'snapshot', 'click', 'fill', 'type', 'press', 'scroll', 'eval', 'evaluate', 'back',
    'forward', 'reload', 'pick_start', 'pick_stop', 'pick_result'];

  function run(action, args) {
    const a = args || {};
    if (!actions.includes(action)) return Promise.resolve({success: false, error: 'unknown action: ' + action});
    try {
      return Promise.resolve(handlers[action](a)).catch((e) => ({success: false, error: String(e)}));
    } catch (e) {
      return Promise.resolve({success: false, error: String(e)});
    }
  }

  Object.defineProperty(window, '__zelm_ab2', {value: {run, actions}, configurable: true, writable: true});
})();
