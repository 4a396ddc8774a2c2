// Which icon of the pinned icon package (lucide-static, see package.json)
// draws each of the page's icons and each badge image. build-icons.mjs turns
// this table into js/icons.js and badges/*.svg at build time; nothing drawn
// by the package is kept in the repository.
//
// An entry is a package icon's name, or an object:
//   icon  the package icon
//   drop  elements of the icon to leave out, as build-icons.mjs writes them
//         (each must be there)
//   add   markup drawn here for a detail the package's icon lacks, on the
//         same 24-unit grid, stroked like the rest

// The page's icon names (the `icon(name, size, sw)` table of util.js).
export const GLYPHS = {
  // channels, calls and media
  hash: 'hash',
  speaker: 'volume-2',
  mic: 'mic',
  micOff: 'mic-off',
  headphones: 'headphones',
  deaf: 'headphone-off',
  phone: 'phone',
  phoneOff: 'phone-off',
  video: 'video',
  videoOff: 'video-off',
  screen: 'monitor',
  signal: 'signal',
  wifiOff: 'wifi-off',
  cloudOff: 'cloud-off',
  pulse: 'activity',
  // people and conversation
  friends: 'users',
  userPlus: 'user-plus',
  at: 'at-sign',
  message: 'message-circle',
  reply: 'undo-2',
  smile: 'face-slightly-smiling',
  smilePlus: 'face-slightly-smiling-plus',
  bot: 'bot',
  inbox: 'inbox',
  bell: 'bell',
  send: 'send',
  // actions
  plus: 'plus',
  plusCircle: 'circle-plus',
  x: 'x',
  check: 'check',
  edit: 'pen-line',
  trash: 'trash',
  copy: 'copy',
  link: 'link',
  download: 'download',
  upload: 'upload',
  refresh: 'refresh-cw',
  search: 'search',
  zoomIn: 'zoom-in',
  expand: 'maximize-2',
  more: 'ellipsis',
  moreV: 'ellipsis-vertical',
  logout: 'log-out',
  settings: 'settings',
  flag: 'flag',
  // navigation
  chevron: 'chevron-down',
  chevronRight: 'chevron-right',
  chevronLeft: 'chevron-left',
  // window controls
  min: 'minus',
  max: 'square',
  restore: 'copy',
  // objects and states
  lock: 'lock',
  shield: 'shield-check',
  shieldAlert: 'shield-exclamation-point',
  eye: 'eye',
  eyeOff: 'eye-off',
  key: 'key',
  file: 'file',
  image: 'image',
  crown: 'crown',
  compass: 'compass',
  gem: 'gem',
  rocket: 'rocket',
  code: 'code',
  server: 'server',
  // the four-pointed sparkle with its small plus, without the package's dot
  sparkle: { icon: 'sparkles', drop: ['<circle cx="4" cy="20" r="2"/>'] },
  clock: 'clock',
  globe: 'globe',
};

// Badge images by file name (served under /badges/). Each is drawn in its
// badge's colour from the catalogue of js/badge-art.js.
export const BADGE_IMAGES = {
  // the flask without its liquid line, a capital A inside
  'alpha-tester.svg': { icon: 'flask-conical', drop: ['<path d="M6.453 15h11.094"/>'], add: '<path d="M9.5 19.5 12 13.5l2.5 6M10.4 17.5h3.2"/>' },
  // the flask with its liquid line and a bubble
  'beta-tester.svg': { icon: 'flask-conical', add: '<circle cx="13.5" cy="18.5" r="1"/>' },
  'bug-hunter.svg': 'bug',
  // a person between two arcs, a small sparkle on the chest
  'community-contributor.svg': {
    icon: 'user',
    add: '<path d="M2.5 7.5a8 8 0 0 0 0 9M21.5 7.5a8 8 0 0 1 0 9"/><path d="M12 16.7l.45 1.15 1.15.45-1.15.45-.45 1.15-.45-1.15-1.15-.45 1.15-.45z"/>',
  },
  'developer.svg': 'code-xml',
  // the rocket with a round window
  'early-supporter.svg': { icon: 'rocket', add: '<circle cx="16" cy="8" r="1.6"/>' },
  'founder.svg': 'crown',
  'partner.svg': 'handshake',
  'premium-subscriber.svg': 'gem',
  // the shield with a magnifying glass in it
  'security-researcher.svg': { icon: 'shield', add: '<circle cx="11.3" cy="11.3" r="2.8"/><path d="m13.4 13.4 2.3 2.3"/>' },
  // the wrench, its head crossed by a short T-shaped bar
  'staff.svg': { icon: 'wrench', add: '<path d="M17 2.5 21.5 7M19.25 4.75 21.5 2.5"/>' },
  'trust-safety.svg': 'shield-check',
  'verified.svg': 'badge-check',
};
