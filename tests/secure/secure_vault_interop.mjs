// Reads and writes the credential vault file with Node's own crypto, so that the tests prove the
// file format from outside the program.
//
//   node secure_vault_interop.mjs decrypt <file>   prints the plaintext of the vault file
//   node secure_vault_interop.mjs encrypt <file>   writes a new vault file holding standard input
//
// Standard input holds the passphrase on its first line, followed for encrypt by the plaintext.
// Any departure from the format (key order, spacing, Base64 form, sizes) exits with status 2 and a
// reason on standard error.

import { createCipheriv, createDecipheriv, randomBytes, scryptSync } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';

const AAD = Buffer.from('TSL secure vault v1 / scrypt-131072-8-1 / AES-256-GCM', 'ascii');
const SCRYPT = { N: 131072, r: 8, p: 1, maxmem: 256 * 1024 * 1024 };

function fail(reason) {
  process.stderr.write(`${reason}\n`);
  process.exit(2);
}

function envelopeText(salt, nonce, ciphertext) {
  return (
    `{"version": 1, "salt": "${salt.toString('base64')}", ` +
    `"nonce": "${nonce.toString('base64')}", "ciphertext": "${ciphertext.toString('base64')}"}`
  );
}

const input = readFileSync(0);
const lineEnd = input.indexOf(0x0a);
if (lineEnd < 0) fail('no passphrase line on standard input');
const passphrase = input.subarray(0, lineEnd);
const rest = input.subarray(lineEnd + 1);

function key(salt) {
  return scryptSync(passphrase, salt, 32, SCRYPT);
}

const [command, file] = process.argv.slice(2);
if (command === 'decrypt') {
  const raw = readFileSync(file, 'utf8');
  const envelope = JSON.parse(raw);
  if (Object.keys(envelope).join(',') !== 'version,salt,nonce,ciphertext') fail('key order');
  if (envelope.version !== 1) fail('version');
  const salt = Buffer.from(envelope.salt, 'base64');
  const nonce = Buffer.from(envelope.nonce, 'base64');
  const ciphertext = Buffer.from(envelope.ciphertext, 'base64');
  // Re-encoding must give the file back byte for byte: one line, standard padded Base64, a space
  // after every colon and comma.
  if (raw !== envelopeText(salt, nonce, ciphertext)) fail('not the one-line form');
  if (salt.length !== 32 || nonce.length !== 12) fail('salt or nonce size');
  const decipher = createDecipheriv('aes-256-gcm', key(salt), nonce);
  decipher.setAAD(Buffer.concat([AAD, salt]));
  decipher.setAuthTag(ciphertext.subarray(ciphertext.length - 16));
  const plaintext = Buffer.concat([
    decipher.update(ciphertext.subarray(0, ciphertext.length - 16)),
    decipher.final(),
  ]);
  if (plaintext.length + 16 !== ciphertext.length) fail('ciphertext is not plaintext + tag');
  process.stdout.write(plaintext);
} else if (command === 'encrypt') {
  const plaintext = rest;
  const salt = randomBytes(32);
  const nonce = randomBytes(12);
  const cipher = createCipheriv('aes-256-gcm', key(salt), nonce);
  cipher.setAAD(Buffer.concat([AAD, salt]));
  const body = Buffer.concat([cipher.update(plaintext), cipher.final()]);
  const ciphertext = Buffer.concat([body, cipher.getAuthTag()]);
  writeFileSync(file, envelopeText(salt, nonce, ciphertext), { mode: 0o600, flag: 'wx' });
} else {
  fail('usage: decrypt|encrypt <file>');
}
