// The message renderer (markdown) and the emoji-only test (onlyEmoji).
// The exact-output tables run in Node against the page's own module (it
// needs no document); hostile input is also parsed by the browser, which
// shows what elements and attributes would reach the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, ok, shot, importUtil } from './harness.mjs';
import { NOT_SAVED } from './fixtures.mjs';

const { markdown, onlyEmoji, escapeHtml } = await importUtil();

const link = (u) => { const e = escapeHtml(u); return `<a data-href="${e}" title="${e}">${e}</a>`; };
const code = (s) => `<code class="inline">${s}</code>`;
const q = (s) => `<div class="md-quote">${s}</div>`;

const USERS = { bob: 'Bob <B>', alice: 'Alice', 'bob.smith': 'Bob S', everyonex: 'Evy' };
const chatOpts = { mentionName: (n) => USERS[n], selfName: 'alice' };

test('markdown renders each construct exactly, escaping all of the user\'s text', () => {
  const cases = [
    ['', ''],
    ['<b>hi</b> & "x" \'y\'', '&lt;b&gt;hi&lt;/b&gt; &amp; &quot;x&quot; &#39;y&#39;'],
    ['line one\nline two', 'line one\nline two'],
    // fenced code
    ['```diff\n+a\n-b\n```', '<pre><code>+a\n-b</code></pre>'],
    ['```DIFF\nx\n```', '<pre><code>DIFF\nx</code></pre>'],
    ['```js x\n<b>\n```', '<pre><code>js x\n&lt;b&gt;</code></pre>'],
    ['```\n\ncode\n```', '<pre><code>code</code></pre>'],
    ['```\n\n\ncode```', '<pre><code>\ncode</code></pre>'],
    ['```\n**b** _i_ @bob https://x.io\n```', '<pre><code>**b** _i_ @bob https://x.io</code></pre>'],
    ['``` never closed *a*', '``` never closed <em>a</em>'],
    ['a```x```b```y', 'a<pre><code>x</code></pre>b```y'],
    // inline code
    ['`*a* _b_ @bob https://x.io`', code('*a* _b_ @bob https://x.io')],
    ['`<i>&`', code('&lt;i&gt;&amp;')],
    ['`a\nb`', '`a\nb`'],
    ['``', '``'],
    // links
    ['see https://example.com/a.', `see ${link('https://example.com/a')}.`],
    ['(https://x.io/p)', `(${link('https://x.io/p')})`],
    ['"https://x.io"', `&quot;${link('https://x.io')}&quot;`],
    ["'https://x.io'!?", `&#39;${link('https://x.io')}&#39;!?`],
    ['<https://x.io>', `&lt;${link('https://x.io>')}`],
    ['http://a', 'http://a'],
    ['http://ab', link('http://ab')],
    ['http://a.', 'http://a.'],
    ['https://x.io`code`', link('https://x.io') + code('code')],
    ['`https://x.io`', code('https://x.io')],
    ['xhttps://x.io HTTP://x.io javascript:alert(1)', 'xhttps://x.io HTTP://x.io javascript:alert(1)'],
    ['.https://x.io/a_b_c*d*', `.${link('https://x.io/a_b_c*d*')}`],
    ['https://x.io/?q=<script>', `${link('https://x.io/?q=')}&lt;script&gt;`],
    ['https://x.io/"onmouseover="alert(1)', `${link('https://x.io/"onmouseover="alert(1')})`],
    ['https://a.b\u00a0c', `${link('https://a.b')}\u00a0c`],
    // headings and quotes
    ['# Title\ntext', '<h3 class="md-h">Title</h3>text'],
    ['## Two\n### Three', '<h4 class="md-h">Two</h4><h5 class="md-h">Three</h5>'],
    ['#  spaced', '<h3 class="md-h"> spaced</h3>'],
    ['#### four\n#nospace\n# \n#', '#### four\n#nospace\n# \n#'],
    ['x # not at start', 'x # not at start'],
    ['>', q('&#8203;')],
    ['> ', q('&#8203;')],
    ['> a\n>b\n\nc', q('a') + q('b') + '\nc'],
    ['>> x', q('&gt; x')],
    ['>  two spaces', q(' two spaces')],
    ['# a\rb\n> c\u2028d\n> e\u2029', '# a\rb\n&gt; c\u2028d\n&gt; e\u2029'],
    ['# `code` here', `<h3 class="md-h">${code('code')} here</h3>`],
    // emphasis
    ['***bi***', '<strong><em>bi</em></strong>'],
    ['**b** and *i*', '<strong>b</strong> and <em>i</em>'],
    ['**a *b c***', '**a <em>b c</em>**'],
    ['a*b*c', 'a*b*c'],
    ['a *b* c', 'a <em>b</em> c'],
    ['*start* x', '<em>start</em> x'],
    ['snake_case_name', 'snake_case_name'],
    ['_it_ x', '<em>it</em> x'],
    ['(_it_)', '(<em>it</em>)'],
    ['_no_end_x', '_no_end_x'],
    ['__u__ ~~s~~ ||sp||', '<u>u</u> <s>s</s> <span class="spoiler" data-spoiler>sp</span>'],
    ['~~a\nb~~ **a\nb**', '~~a\nb~~ **a\nb**'],
    ['**bold `co**de` text**', `<strong>bold ${code('co**de')} text</strong>`],
    ['||*x*||', '<span class="spoiler" data-spoiler><em>x</em></span>'],
  ];
  for (const [src, want] of cases) assert.equal(markdown(src), want, JSON.stringify(src));
});

test('in code, a symbol whose default look is text is marked to keep the monospace font; one asked for as emoji is not', () => {
  const t = (s) => `<span class="tsym">${s}</span>`;
  const cases = [
    ['`✔ ok ✖ no`', code(`${t('✔')} ok ${t('✖')} no`)],
    ['```\n⚠▶◀♠♥↔⬅➡☺✂✈|\n```', `<pre><code>${[...'⚠▶◀♠♥↔⬅➡☺✂✈'].map(t).join('')}|</code></pre>`],
    // asked for as text: the selector goes with it
    ['`✔\uFE0E`', code(t('✔\uFE0E'))],
    // asked for as emoji (U+FE0F, a skin tone, a joined sequence), or emoji
    // by default, or no emoji at all: left as it is
    ['`❤️ ☝🏻 ❤️\u200d🔥 ❤\u200d🔥 😀 ⚡ ⭐ → 42 #`', code('❤️ ☝🏻 ❤️\u200d🔥 ❤\u200d🔥 😀 ⚡ ⭐ → 42 #')],
    // markup characters around it are still escaped
    ['`<✔>`', code(`&lt;${t('✔')}&gt;`)],
    // outside code, nothing changes
    ['✔ ❤', '✔ ❤'],
    ['**✔**', '<strong>✔</strong>'],
  ];
  for (const [src, want] of cases) assert.equal(markdown(src), want, JSON.stringify(src));
});

test('mentions: everyone and here always, users only when the resolver knows them', () => {
  const calls = [];
  const opts = { mentionName: (n) => { calls.push(n); return USERS[n]; }, selfName: 'alice' };
  const cases = [
    ['@bob hi', '<span class="mention" data-mention="bob">@Bob &lt;B&gt;</span> hi'],
    ['@Alice', '<span class="mention me" data-mention="alice">@Alice</span>'],
    ['hi @BOB.', 'hi <span class="mention" data-mention="bob">@Bob &lt;B&gt;</span>.'],
    ['@bob.smith', '<span class="mention" data-mention="bob.smith">@Bob S</span>'],
    ['a@bob', 'a@bob'],
    ['@@bob', '@@bob'],
    ['@carol', '@carol'],
    ['@b', '@b'],
    ['@Everyone @here!', '<span class="mention">@Everyone</span> <span class="mention">@here</span>!'],
    ['@everyonex', '<span class="mention" data-mention="everyonex">@Evy</span>'],
    ['@_bob_', '@<em>bob</em>'],
    ['(@bob)', '(<span class="mention" data-mention="bob">@Bob &lt;B&gt;</span>)'],
    ['`@bob`', code('@bob')],
    ['@' + 'b'.repeat(33), '@' + 'b'.repeat(33)],
  ];
  for (const [src, want] of cases) assert.equal(markdown(src, opts), want, JSON.stringify(src));
  assert.ok(calls.includes('everyonex') && calls.includes('carol'));
  assert.ok(!calls.includes('everyone') && !calls.includes('here'), 'everyone and here are never looked up');
  // no resolver (the System inbox): only everyone and here
  assert.equal(markdown('@bob @here'), '@bob <span class="mention">@here</span>');
  assert.equal(markdown('@alice', { mentionName: () => '' }), '@alice');
});

test('text that looks like the renderer\'s own marks stays text', () => {
  const fake = '\uE000\uE010\uE001';
  assert.equal(markdown(`a${fake}b`), `a${fake}b`);
  assert.equal(markdown('`x`' + fake + ' **y**'), code('x') + fake + ' <strong>y</strong>');
  assert.equal(markdown(`https://x.io/${fake}`), link(`https://x.io/${fake}`));
  // many set-aside pieces: multi-digit marks resolve to the right piece
  const many = Array.from({ length: 25 }, (_, i) => '`c' + i + '`').join(' ');
  assert.equal(markdown(many), Array.from({ length: 25 }, (_, i) => code('c' + i)).join(' '));
});

test('onlyEmoji counts code points, white space and pictographs', () => {
  const one = '😀';
  const cases = [
    ['', false],
    ['👍', true],
    ['❤️ ❤️ ❤️', true],
    ['👨\u200d👩\u200d👧\u200d👦', true],
    ['1😀', true],
    [one.repeat(27), true],
    [one.repeat(28), false],
    [Array(15).fill(one).join(' '), true],
    [Array(16).fill(one).join(' '), false],
    ['123', false],
    ['😀a', false],
    ['🇫🇷', false],
    ['1️⃣', false],
    ['  👍\n', true],
    [' ', false],
  ];
  for (const [s, want] of cases) assert.equal(onlyEmoji(s), want, JSON.stringify(s));
  assert.equal(onlyEmoji(null), false);
});

// ---- in the browser ----

const env = useBrowser(before, after);

const ALLOWED = {
  PRE: [], CODE: ['class'], A: ['data-href', 'title'], H3: ['class'], H4: ['class'], H5: ['class'],
  DIV: ['class'], STRONG: [], EM: [], U: [], S: [], SPAN: ['class', 'data-spoiler', 'data-mention'],
};

const HOSTILE = [
  '<img src=x onerror=alert(1)>',
  '"><script>alert(1)</script>',
  '`</code><img src=x onerror=alert(1)>`',
  '```\n</code></pre><svg onload=alert(1)>\n```',
  '```<b onclick=x>```',
  'https://x.io/"><img src=x onerror=alert(1)>',
  "https://x.io/' onmouseover='alert(1)",
  '[click](javascript:alert(1)) <a href="javascript:alert(1)">x</a>',
  '@bob and @mallory',
  '# <iframe src=x>\n> <style>*{}</style>\n**<i>**',
  '||<a href=x>||__<u>__~~<s>~~',
  '_<em onclick=1>_ *<b>*',
  '&lt;script&gt; &#60;b&#62; &amp;',
  '\uE000\uE010\uE001<img src=x>`a`\uE000\uE011\uE001',
  '<svg><![CDATA[x]]></svg><!-- -->',
];

function randomInputs(n) {
  const parts = ['`', '```', '*', '**', '_', '__', '~~', '||', '#', '# ', '>', '@', '@bob', '@here', 'https://', 'http://x.io',
    '<', '>', '"', "'", '&', '\n', '\r', ' ', 'a', 'b', '<img src=x onerror=1>', '\uE000', '\uE010', '\uE001', '(', ')', '.'];
  let seed = 12345;
  const rnd = (k) => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed % k; };
  const out = [];
  for (let i = 0; i < n; i++) {
    let s = '';
    const len = 1 + rnd(24);
    for (let j = 0; j < len; j++) s += parts[rnd(parts.length)];
    out.push(s);
  }
  return out;
}

test('hostile and random input: only the renderer\'s own elements and attributes, links only to http(s)', async () => {
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED) } });
  const p = b.page;
  await p.waitForSelector('.auth-form');
  const inputs = [...HOSTILE, ...randomInputs(600)];
  const found = await p.evaluate(async ({ inputs, users }) => {
    const U = await import('/js/util.js');
    const opts = { mentionName: (n) => users[n], selfName: 'alice' };
    const seen = [];
    for (const src of inputs) {
      const box = document.createElement('div');
      box.innerHTML = U.markdown(src, opts);
      for (const el of box.querySelectorAll('*')) {
        seen.push({ src, tag: el.tagName, attrs: [...el.attributes].map((a) => [a.name, a.value]) });
      }
    }
    return seen;
  }, { inputs, users: { ...USERS, mallory: '<img src=x onerror=alert(1)>' } });
  assert.ok(found.length > 100, 'the inputs do render markup');
  for (const { src, tag, attrs } of found) {
    const allowed = ALLOWED[tag];
    assert.ok(allowed, `element ${tag} from ${JSON.stringify(src)}`);
    for (const [name, value] of attrs) {
      assert.ok(allowed.includes(name), `attribute ${name} on ${tag} from ${JSON.stringify(src)}`);
      if (name === 'class') assert.match(value, /^(inline|md-h|md-quote|spoiler|mention|mention me)$/, JSON.stringify(src));
      if (name === 'data-href') assert.match(value, /^https?:\/\/\S{2,}$/, JSON.stringify(src));
      if (name === 'data-spoiler') assert.equal(value, '');
      if (name === 'data-mention') assert.match(value, /^[a-z0-9_.]{2,32}$/);
    }
    if (tag === 'A') assert.equal(Object.fromEntries(attrs).title, Object.fromEntries(attrs)['data-href']);
  }
  assert.deepEqual(b.errors, []);
  await b.close();
});

test('a rendered sample, as the chat would show it', async () => {
  const b = await env.open({ answers: { get_session: ok(NOT_SAVED) } });
  const p = b.page;
  await p.waitForSelector('.auth-form');
  await p.evaluate(async (users) => {
    const U = await import('/js/util.js');
    const sample = [
      '# Release notes', '## What changed', 'Plain text with **bold**, *italic*, _also italic_, __underline__, ~~struck~~ and ||a spoiler||.',
      '> A quoted line', '> and another', 'Inline `code()` and a link https://calvaren.example/changelog/ (see there).',
      '```js\nconst x = 1 < 2;\nconsole.log("<b>not bold</b>");\n```', 'Hey @alice and @bob, @everyone: <img src=x> stays text & so on.',
    ].join('\n');
    const el = U.h('div', { class: 'msg-content', html: U.markdown(sample, { mentionName: (n) => users[n], selfName: 'alice' }) });
    const jumbo = U.h('div', { class: 'msg-content' + (U.onlyEmoji('🎉 🚀') ? ' jumbo' : ''), html: U.markdown('🎉 🚀') });
    const box = U.h('div', { style: { position: 'absolute', inset: '60px 200px', padding: '20px', background: 'var(--bg-2)', whiteSpace: 'pre-wrap', overflow: 'auto', borderRadius: '12px' } }, el, jumbo);
    document.getElementById('layer').appendChild(box);
  }, USERS);
  await shot(p, 'markdown-sample');
  assert.equal(await p.locator('.msg-content h3.md-h').textContent(), 'Release notes');
  assert.equal(await p.locator('.msg-content.jumbo').count(), 1);
  assert.equal(await p.locator('.msg-content img').count(), 0);
  await b.close();
});
