// The badge catalogue, its artwork and the staff-team rules. Imports nothing,
// so the web staff console can load the very same module. The server checks
// every staff request itself; these rules only decide what a page shows.

export const BADGES = {
  staff: { label: 'Calvaren Staff', official: true, desc: 'Works at Calvaren', color: '#FF7518', asset: 'staff.svg' },
  trust_safety: { label: 'Calvaren Trust & Safety', official: true, desc: 'Keeps Calvaren safe: reports, suspensions and takedowns', color: '#EF4444', asset: 'trust-safety.svg' },
  partnerships: { label: 'Calvaren Partnerships', official: true, desc: 'Works with partnered communities and creators', color: '#5b5fe0', glyph: 'rings' },
  support: { label: 'Calvaren Support', official: true, desc: 'Helps people with their accounts', color: '#2f86d6', glyph: 'headset' },
  moderator: { label: 'Calvaren Moderator', desc: 'Volunteer who helps keep communities safe', color: '#8b6b3d', glyph: 'gavel' },
  founder: { label: 'Founder', desc: 'Founded Calvaren', color: '#F59E0B', asset: 'founder.svg' },
  developer: { label: 'Developer', desc: 'Helps build Calvaren', color: '#60A5FA', asset: 'developer.svg' },
  partner: { label: 'Calvaren Partner', desc: 'Runs a partnered community', color: '#A78BFA', asset: 'partner.svg' },
  bug_hunter: { label: 'Bug Hunter', desc: 'Found and reported bugs in Calvaren', color: '#22C55E', asset: 'bug-hunter.svg' },
  security_researcher: { label: 'Security Researcher', desc: 'Helped improve Calvaren security', color: '#14B8A6', asset: 'security-researcher.svg' },
  early_supporter: { label: 'Early Supporter', desc: 'Backed Calvaren in its early days', color: '#FBBF24', asset: 'early-supporter.svg' },
  alpha_tester: { label: 'Alpha Tester', desc: 'Tested early Calvaren builds', color: '#F97316', asset: 'alpha-tester.svg' },
  beta_tester: { label: 'Beta Tester', desc: 'Tries new features before everyone else', color: '#38BDF8', asset: 'beta-tester.svg' },
  contributor: { label: 'Contributor', desc: 'Contributed code to Calvaren', color: '#C084FC', asset: 'community-contributor.svg' },
  translator: { label: 'Translator', desc: 'Helps translate Calvaren', color: '#1595b5', glyph: 'globe' },
  verified_bot: { label: 'Verified Bot', bots: true, desc: 'Checked by Calvaren staff', color: '#3B82F6', asset: 'verified.svg' },
  bot_developer: { label: 'Bot Developer', auto: true, desc: 'Builds a public Calvaren bot', color: '#c2554a', glyph: 'wrench' },
  plus: { label: 'Calvaren Plus', auto: true, desc: 'Subscribed to Calvaren Plus', color: '#EC4899', asset: 'premium-subscriber.svg' },
};

const LOGO_PATH = 'M6.5 4H17.5A3.5 3.5 0 0 1 21 7.5V13.5A3.5 3.5 0 0 1 17.5 17H10.2L7.1 20.05A0.75 0.75 0 0 1 5.85 19.6L6.45 17H6.5A3.5 3.5 0 0 1 3 13.5V7.5A3.5 3.5 0 0 1 6.5 4ZM9.75 9.5A1.25 1.25 0 1 0 7.25 9.5A1.25 1.25 0 1 0 9.75 9.5ZM13.25 9.5A1.25 1.25 0 1 0 10.75 9.5A1.25 1.25 0 1 0 13.25 9.5ZM16.75 9.5A1.25 1.25 0 1 0 14.25 9.5A1.25 1.25 0 1 0 16.75 9.5Z';

const GLYPHS = {
  rings: '<g fill="none" stroke="#fff" stroke-width="2.7"><circle cx="8.6" cy="12" r="5.2"/><circle cx="15.4" cy="12" r="5.2"/></g>',
  headset: '<path d="M4.5 14v-2a7.5 7.5 0 0 1 15 0v2M19.5 16v1.5a3 3 0 0 1-3 3H13" fill="none" stroke="#fff" stroke-width="2.4" stroke-linecap="round"/><rect x="2.5" y="12.5" width="5" height="7" rx="2"/><rect x="16.5" y="12.5" width="5" height="7" rx="2"/>',
  gavel: '<g transform="rotate(-45 12 12)"><rect x="6" y="3" width="12" height="6" rx="1.5"/><rect x="10.75" y="8.5" width="2.5" height="11" rx="1.25"/></g><rect x="3" y="19.5" width="11" height="2.5" rx="1.25"/>',
  globe: '<g fill="none" stroke="#fff" stroke-width="2.2"><circle cx="12" cy="12" r="9"/><path d="M3 12h18M12 3a13.5 13.5 0 0 1 0 18 13.5 13.5 0 0 1 0-18z"/></g>',
  wrench: '<path d="M14.7 3.3a6 6 0 0 1 6.1 7.9l-1.3-1.3-3.3.5-.5-3.3-1.3-1.3zM14.4 11.7l-9.2 9.2a2.1 2.1 0 0 1-3-3l9.2-9.2a6 6 0 0 0 3 3z"/>',
  logo: `<path fill-rule="evenodd" d="${LOGO_PATH}"/>`,
};

export function badgeTitle(b) {
  if (!b) return '';
  return b.official ? b.label + ' (Official)' : b.label;
}

function shade(hex, target, f) {
  const n = parseInt(hex.slice(1), 16);
  const ch = [(n >> 16) & 255, (n >> 8) & 255, n & 255].map((c) => Math.floor(c + (target - c) * f + 0.5));
  return '#' + ch.map((c) => c.toString(16).padStart(2, '0')).join('');
}

export const lighten = (hex, f) => shade(hex, 255, f);
export const darken = (hex, f) => shade(hex, 0, f);

function tile(id, color, glyph, size) {
  return `<svg viewBox="0 0 24 24" width="${size}" height="${size}" aria-hidden="true"><defs>`
    + '<linearGradient id="cvb-gloss" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#fff" stop-opacity="0.55"/><stop offset="1" stop-color="#fff" stop-opacity="0.04"/></linearGradient>'
    + '<linearGradient id="cvb-rim" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#fff" stop-opacity="0.6"/><stop offset="0.5" stop-color="#fff" stop-opacity="0.12"/><stop offset="1" stop-color="#fff" stop-opacity="0.22"/></linearGradient>'
    + '<filter id="cvb-shadow" x="-20%" y="-20%" width="140%" height="150%"><feDropShadow dx="0" dy="0.7" stdDeviation="0.45" flood-color="#000" flood-opacity="0.38"/></filter>'
    + `<linearGradient id="cvb-body-${id}" x1="0" y1="0" x2="0.45" y2="1"><stop offset="0" stop-color="${lighten(color, 0.3)}"/><stop offset="0.5" stop-color="${color.toLowerCase()}"/><stop offset="1" stop-color="${darken(color, 0.3)}"/></linearGradient>`
    + '</defs>'
    + `<rect x="0.5" y="0.5" width="23" height="23" rx="7" fill="url(#cvb-body-${id})"/>`
    + '<path d="M1 7.5A6.5 6.5 0 0 1 7.5 1H16.5A6.5 6.5 0 0 1 23 7.5V9.8C16.5 7.4 7.5 7.4 1 9.8Z" fill="url(#cvb-gloss)"/>'
    + '<rect x="1" y="1" width="22" height="22" rx="6.5" fill="none" stroke="url(#cvb-rim)"/>'
    + '<rect x="0.5" y="0.5" width="23" height="23" rx="7" fill="none" stroke="#000" stroke-opacity="0.28"/>'
    + `<g transform="translate(4.5 4.5) scale(0.625)" fill="#fff" filter="url(#cvb-shadow)">${GLYPHS[glyph] || ''}</g>`
    + '</svg>';
}

export function badgeSvg(id, size = 22) {
  const b = Object.prototype.hasOwnProperty.call(BADGES, id) ? BADGES[id] : null;
  if (!b) return '';
  if (b.asset) return `<img src="/badges/${b.asset}" width="${size}" height="${size}" alt="" aria-hidden="true">`;
  return tile(id, b.color, b.glyph, size);
}

export function markSvg(size = 11) {
  return `<svg viewBox="0 0 24 24" width="${size}" height="${size}" aria-hidden="true" fill="currentColor"><path fill-rule="evenodd" d="${LOGO_PATH}"/></svg>`;
}

export const TEAMS = ['staff', 'trust_safety', 'partnerships', 'support', 'moderator'];

const TEAM_NAMES = {
  staff: 'Staff', trust_safety: 'Trust & Safety', partnerships: 'Partnerships', support: 'Support', moderator: 'Moderator',
};

const FLAGS = ['view', 'suspend', 'removeServers', 'audit', 'plus', 'partner', 'badges', 'message', 'reports', 'appeals'];

const GRANTS = {
  trust_safety: { flags: ['view', 'suspend', 'removeServers', 'audit', 'message', 'reports', 'appeals'], rank: 2 },
  moderator: { flags: ['view', 'suspend', 'removeServers', 'reports'], rank: 1 },
  partnerships: { flags: ['view', 'partner'], rank: 1 },
  support: { flags: ['view', 'plus', 'message'], rank: 1 },
};

export function permsOf(badges = []) {
  const list = Array.isArray(badges) ? badges : [];
  const p = { rank: 0 };
  const all = list.includes('staff');
  for (const f of FLAGS) p[f] = all;
  if (all) { p.rank = 3; return p; }
  for (const id of list) {
    const g = Object.prototype.hasOwnProperty.call(GRANTS, id) ? GRANTS[id] : null;
    if (!g) continue;
    for (const f of g.flags) p[f] = true;
    p.rank = Math.max(p.rank, g.rank);
  }
  return p;
}

export function teamOf(badges = []) {
  const list = Array.isArray(badges) ? badges : [];
  return TEAMS.find((t) => list.includes(t)) || null;
}

export function teamName(id) {
  return Object.prototype.hasOwnProperty.call(TEAM_NAMES, id) ? TEAM_NAMES[id] : '';
}

export function cantSuspend(me, them) {
  const a = permsOf(me);
  const b = permsOf(them);
  if (!a.suspend) return 'Your team can’t suspend accounts. Ask Trust & Safety.';
  if (b.rank === 3) return 'Staff can only be suspended from the server’s command line.';
  if (b.rank >= a.rank && b.rank > 0) {
    return b.rank === 2 ? 'Only staff can act on a Trust & Safety member.' : 'Only Trust & Safety or staff can act on a team member.';
  }
  return null;
}
