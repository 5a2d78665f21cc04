// Accessibility checks of the page shown, in the spirit of axe-core's rules
// (which Debian does not package): run by Browser.problems() through
// WebDriver's execute_script, it returns a list of findings, each a string
// naming the rule and the element. An empty list means no violation.
const found = [];
const describe = (el) => {
  let s = el.tagName.toLowerCase();
  if (el.id) s += '#' + el.id;
  if (el.className && typeof el.className === 'string') s += '.' + el.className.trim().split(/\s+/).join('.');
  const text = (el.textContent || '').trim().slice(0, 30);
  return text ? `${s} "${text}"` : s;
};
const visible = (el) => {
  const st = getComputedStyle(el);
  return st.display !== 'none' && st.visibility !== 'hidden' && el.getClientRects().length > 0;
};
// The accessible name, as far as these pages need it: aria-label,
// aria-labelledby, alt of images inside, then the visible text.
const accName = (el) => {
  if (el.getAttribute('aria-label')) return el.getAttribute('aria-label').trim();
  const by = el.getAttribute('aria-labelledby');
  if (by) return by.split(/\s+/).map((id) => (document.getElementById(id) || {}).textContent || '').join(' ').trim();
  const alts = [...el.querySelectorAll('img[alt]')].map((i) => i.alt).join(' ');
  return ((el.innerText || '') + ' ' + alts).trim();
};

// html-has-lang, document-title
if (!document.documentElement.lang) found.push('html-has-lang: <html> has no lang');
if (!document.title.trim()) found.push('document-title: the page has no title');

// landmark-one-main, page-has-heading-one, heading-order
if (document.querySelectorAll('main').length !== 1) found.push('landmark-one-main: not exactly one <main>');
if (document.querySelectorAll('h1').length !== 1) found.push('page-has-heading-one: not exactly one <h1>');
let last = 0;
for (const h of document.querySelectorAll('h1,h2,h3,h4,h5,h6')) {
  const level = Number(h.tagName[1]);
  if (last && level > last + 1) found.push(`heading-order: ${describe(h)} follows an h${last}`);
  last = level;
}

// landmark-unique: two landmarks of one kind need distinct names
const landmarks = new Set();
for (const el of document.querySelectorAll('nav,aside')) {
  const named = el.hasAttribute('aria-label') || el.hasAttribute('aria-labelledby');
  const key = `${el.tagName.toLowerCase()} "${named ? accName(el) : ''}"`;
  if (landmarks.has(key)) found.push(`landmark-unique: two of ${key}`);
  landmarks.add(key);
}

// duplicate-id
const ids = {};
for (const el of document.querySelectorAll('[id]')) {
  if (ids[el.id]) found.push(`duplicate-id: ${el.id}`);
  ids[el.id] = true;
}

// image-alt, button-name, link-name
for (const img of document.images) {
  if (!img.hasAttribute('alt')) found.push(`image-alt: ${describe(img)} has no alt`);
}
for (const el of document.querySelectorAll('button,[role=button],input[type=submit]')) {
  if (!accName(el) && !el.value) found.push(`button-name: ${describe(el)} has no name`);
}
for (const a of document.querySelectorAll('a[href]')) {
  if (!accName(a)) found.push(`link-name: ${describe(a)} has no name`);
}

// label: form controls a person fills in need a label
for (const el of document.querySelectorAll('input:not([type=hidden]):not([type=submit]),select,textarea')) {
  if (!accName(el) && !(el.id && document.querySelector(`label[for="${el.id}"]`)) && !el.closest('label')) {
    found.push(`label: ${describe(el)} has no label`);
  }
}

// list, definition-list: only the children those lists allow
for (const ul of document.querySelectorAll('ul,ol')) {
  for (const c of ul.children) {
    if (!['LI', 'SCRIPT', 'TEMPLATE'].includes(c.tagName)) found.push(`list: ${describe(c)} inside a list`);
  }
}
for (const dl of document.querySelectorAll('dl')) {
  for (const c of dl.children) {
    if (!['DT', 'DD', 'DIV', 'SCRIPT', 'TEMPLATE'].includes(c.tagName)) found.push(`definition-list: ${describe(c)} inside <dl>`);
  }
}

// color-contrast: each visible text against the first opaque background
// behind it; 4.5:1, or 3:1 for large text (24px, or 18.66px bold).
const rgba = (s) => (s.match(/[\d.]+/g) || []).map(Number);
const lum = ([r, g, b]) => {
  const ch = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
};
const background = (el) => {
  for (let e = el; e; e = e.parentElement) {
    const c = rgba(getComputedStyle(e).backgroundColor);
    if (c.length === 3 || (c.length === 4 && c[3] > 0)) return c.slice(0, 3);
  }
  return [255, 255, 255];
};
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
const seen = new Set();
for (let n = walker.nextNode(); n; n = walker.nextNode()) {
  const el = n.parentElement;
  if (!n.textContent.trim() || seen.has(el) || !visible(el)) continue;
  seen.add(el);
  const st = getComputedStyle(el);
  const fg = rgba(st.color);
  if (fg.length === 4 && fg[3] === 0) continue;
  const [a, b] = [lum(fg), lum(background(el))];
  const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  const size = parseFloat(st.fontSize);
  const large = size >= 24 || (size >= 18.66 && Number(st.fontWeight) >= 700);
  if (ratio < (large ? 3 : 4.5)) found.push(`color-contrast: ${describe(el)} ${ratio.toFixed(2)}:1`);
}
return found;
