// Field checks for client messages. The server refuses a request whose
// fields have the wrong type with an error reply naming the field.

export class BadRequest extends Error {}

function typeOk(value, type) {
  switch (type) {
    case 'string': return typeof value === 'string';
    case 'bool': return typeof value === 'boolean';
    case 'id': return Number.isSafeInteger(value);
    case 'uint': return Number.isSafeInteger(value) && value >= 0;
    case 'ids': return Array.isArray(value) && value.every((v) => Number.isSafeInteger(v));
    case 'strings': return Array.isArray(value) && value.every((v) => typeof v === 'string');
    case 'object': return value !== null && typeof value === 'object' && !Array.isArray(value);
    case 'any': return true;
    default: throw new Error(`unknown field type ${type}`);
  }
}

// spec: {field: 'string' | 'string?' (nullable/absent) | ['string', default]}
export function fields(message, spec) {
  const out = {};
  for (const [name, rule] of Object.entries(spec)) {
    let type = rule;
    let fallback;
    let hasFallback = false;
    if (Array.isArray(rule)) {
      [type, fallback] = rule;
      hasFallback = true;
    }
    const nullable = type.endsWith('?');
    if (nullable) type = type.slice(0, -1);
    const present = Object.prototype.hasOwnProperty.call(message, name);
    const value = message[name];
    if (!present || (nullable && value === null)) {
      if (nullable) out[name] = null;
      else if (hasFallback) out[name] = fallback;
      else throw new BadRequest(`Bad request: missing field \`${name}\``);
      continue;
    }
    if (!typeOk(value, type)) throw new BadRequest(`Bad request: invalid field \`${name}\``);
    out[name] = value;
  }
  return out;
}

export function envelopeFields(e) {
  if (e === null || typeof e !== 'object' || Array.isArray(e)) {
    throw new BadRequest('Bad request: invalid field `envelope`');
  }
  const f = fields(e, {
    v: 'uint', sender: 'id', eph_pk: 'string', nonce: 'string', ct: 'string', keys: 'any', sig: 'string',
  });
  if (f.v > 255 || !Array.isArray(f.keys)) throw new BadRequest('Bad request: invalid field `envelope`');
  f.keys = f.keys.map((k) => {
    if (k === null || typeof k !== 'object' || Array.isArray(k)) {
      throw new BadRequest('Bad request: invalid field `keys`');
    }
    return fields(k, { recipient: 'id', nonce: 'string', key: 'string' });
  });
  return f;
}
