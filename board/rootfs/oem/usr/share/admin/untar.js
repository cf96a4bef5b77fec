// SPDX-License-Identifier: MIT
// Reads the members of a tar archive (ustar, GNU and pax forms) from a Blob
// without loading it whole: each member comes back as a slice of the Blob.
'use strict';

(function (global) {
  const BLOCK = 512;

  function text(bytes, start, length) {
    let end = start;
    while (end < start + length && bytes[end] !== 0) end++;
    return new TextDecoder().decode(bytes.subarray(start, end));
  }

  function octal(bytes, start, length) {
    const s = text(bytes, start, length).trim();
    if (!/^[0-7]*$/.test(s)) throw new Error('not a tar archive (bad number field)');
    return s === '' ? 0 : parseInt(s, 8);
  }

  function checksumOk(header) {
    let sum = 0;
    for (let i = 0; i < BLOCK; i++) sum += (i >= 148 && i < 156) ? 32 : header[i];
    return sum === octal(header, 148, 8);
  }

  function isZeroBlock(header) {
    return header.every((b) => b === 0);
  }

  // "path=..." records of a pax extended header.
  function paxPath(bytes) {
    const records = new TextDecoder().decode(bytes);
    let pos = 0;
    while (pos < records.length) {
      const space = records.indexOf(' ', pos);
      if (space < 0) break;
      const len = parseInt(records.slice(pos, space), 10);
      if (!(len > 0)) break;
      const record = records.slice(space + 1, pos + len - 1);
      if (record.startsWith('path=')) return record.slice(5);
      pos += len;
    }
    return null;
  }

  async function bytesOf(blob, start, end) {
    return new Uint8Array(await blob.slice(start, end).arrayBuffer());
  }

  // Resolves to [{ name, size, blob }] of the regular files, in archive order.
  async function untar(blob) {
    const files = [];
    let pos = 0;
    let longName = null;
    while (pos + BLOCK <= blob.size) {
      const header = await bytesOf(blob, pos, pos + BLOCK);
      if (isZeroBlock(header)) break;
      if (!checksumOk(header)) throw new Error('not a tar archive (bad header checksum at byte ' + pos + ')');
      const size = octal(header, 124, 12);
      const type = String.fromCharCode(header[156] || 48);
      const dataStart = pos + BLOCK;
      if (dataStart + size > blob.size) throw new Error('the archive ends inside a member');
      let name = text(header, 0, 100);
      const magic = text(header, 257, 6);
      if (magic.startsWith('ustar')) {
        const prefix = text(header, 345, 155);
        if (prefix) name = prefix + '/' + name;
      }
      if (type === 'L') {
        longName = text(await bytesOf(blob, dataStart, dataStart + size), 0, size);
      } else if (type === 'x') {
        longName = paxPath(await bytesOf(blob, dataStart, dataStart + size)) || longName;
      } else {
        if (longName) name = longName;
        longName = null;
        if (type === '0' || type === '7') {
          files.push({ name, size, blob: blob.slice(dataStart, dataStart + size) });
        }
      }
      pos = dataStart + Math.ceil(size / BLOCK) * BLOCK;
    }
    return files;
  }

  global.untar = untar;
})(typeof window !== 'undefined' ? window : globalThis);
