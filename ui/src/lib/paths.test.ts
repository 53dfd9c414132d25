import { createHash } from 'node:crypto';
import { describe, expect, test } from 'vitest';
import { isSafeComponent, joinPath, joinPathIn, PathError, pathBelow, safeComponent, sha256Hex, urlSegment } from './paths';

test('sha256Hex matches a reference implementation across block boundaries and UTF-8', () => {
  for (const text of ['', 'abc', 'a'.repeat(55), 'a'.repeat(56), 'a'.repeat(64), 'a'.repeat(1000), 'Müller^Jörg 😀', '\u0000x']) {
    expect(sha256Hex(text)).toBe(createHash('sha256').update(text, 'utf8').digest('hex'));
  }
});

describe('safeComponent', () => {
  const hashed = (v: string) => `h-${createHash('sha256').update(v, 'utf8').digest('hex').slice(0, 32)}`;
  test.each([
    // Used as they are.
    ['st-media', true],
    ['1.2.826.0.1.3680043.2.1125.1', true],
    ['ü'.repeat(50), true], // 100 bytes
    ['x'.repeat(100), true],
    ['dlx-CON', true],
    ['CONSOLE', true],
    // Hashed.
    ['', false],
    ['.', false],
    ['..', false],
    ['../..', false],
    ['../../victim', false],
    ['a/b', false],
    ['a\\b', false],
    ['CON', false],
    ['con', false],
    ['Nul.txt', false],
    ['COM1', false],
    ['lpt9.zip', false],
    ['C:', false],
    ['C:foo', false],
    ['a:b', false],
    ['x\u0000y', false],
    ['tab\there', false],
    ['trailing.', false],
    ['trailing ', false],
    ['ü'.repeat(51), false], // 102 bytes
    ['x'.repeat(101), false],
    ['x'.repeat(300), false],
    [`h-${'0'.repeat(32)}`, false], // looks like a hashed name
  ])('%j as it is: %s', (value, asIs) => {
    expect(isSafeComponent(value)).toBe(asIs);
    expect(safeComponent(value)).toBe(asIs ? value : hashed(value));
    expect(isSafeComponent(safeComponent(value)) || /^h-[0-9a-f]{32}$/.test(safeComponent(value))).toBe(true);
  });

  test('is stable and keeps different values apart', () => {
    const values = ['../..', '.', 'a/b', 'CON', 'x'.repeat(300), 'x'.repeat(301), '..', 'a\\b'];
    const names = values.map(safeComponent);
    expect(values.map(safeComponent)).toEqual(names);
    expect(new Set(names).size).toBe(values.length);
  });
});

describe('joinPath', () => {
  // On Linux "/" joins every name, whatever the base looks like: "C:\\Temp" is
  // one folder name there, as it always was. On Windows a drive letter or a
  // UNC path gets "\\" between the names; every other base "/".
  test.each([
    ['/tmp/work', ['a', 'b'], '/tmp/work/a/b', '/tmp/work/a/b'],
    ['/tmp/work/', ['a'], '/tmp/work/a', '/tmp/work/a'],
    ['/', ['a'], '/a', '/a'],
    ['.', ['a'], './a', './a'],
    ['relative\\dir', ['a'], 'relative\\dir/a', 'relative\\dir/a'],
    ['C:\\', ['a', 'b'], 'C:\\a/b', 'C:\\a\\b'],
    ['C:', ['a'], 'C:/a', 'C:\\a'],
    ['C:\\Temp\\', ['dlx-tmp'], 'C:\\Temp/dlx-tmp', 'C:\\Temp\\dlx-tmp'],
    ['c:\\Daten\\\\', ['a'], null, 'c:\\Daten\\a'],
    ['E:/Daten', ['a', 'b'], 'E:/Daten/a/b', 'E:/Daten\\a\\b'],
    ['\\\\nas\\pacs\\', ['a'], '\\\\nas\\pacs/a', '\\\\nas\\pacs\\a'],
    ['\\\\?\\C:\\Daten', ['a'], null, '\\\\?\\C:\\Daten\\a'],
    ['/tmp/work', [], '/tmp/work', '/tmp/work'],
    ['C:\\Temp\\', [], 'C:\\Temp', 'C:\\Temp'],
  ])('%s + %j', (base, names, onLinux, onWindows) => {
    if (onLinux !== null) {
      expect(joinPathIn('posix', base, ...names)).toBe(onLinux);
      expect(joinPath(base, ...names)).toBe(onLinux); // these tests run on Linux
    }
    expect(joinPathIn('windows', base, ...names)).toBe(onWindows);
  });
});

describe('pathBelow', () => {
  test.each([
    ['.', ['dlx-tmp'], './dlx-tmp'],
    ['/tmp/work', ['dlx-tmp', 'run-1', 'st-1'], '/tmp/work/dlx-tmp/run-1/st-1'],
    ['/tmp/work/', ['dlx-tmp'], '/tmp/work/dlx-tmp'],
    ['/tmp/work//', ['a'], '/tmp/work/a'],
    ['/', ['a'], '/a'],
    ['C:\\', ['a'], 'C:\\a'],
    ['C:\\Temp\\', ['dlx-tmp'], 'C:\\Temp/dlx-tmp'],
    ['D:/Daten', ['dlx-1.2.3.zip'], 'D:/Daten/dlx-1.2.3.zip'],
    ['\\\\server\\share', ['dlx-tmp', 'run-1'], '\\\\server\\share/dlx-tmp/run-1'],
    ['/tmp/work', [], '/tmp/work'],
  ])('%s + %j', (root, names, expected) => {
    expect(pathBelow(root, ...names)).toBe(expected);
  });

  test.each([
    ['/tmp/work', ['..']],
    ['/tmp/work', ['.']],
    ['/tmp/work', ['a/b']],
    ['/tmp/work', ['ok', '../../etc']],
    ['/tmp/work', ['a\\..\\..']],
    ['/tmp/work', ['']],
    ['/tmp/work', ['CON']],
    ['/tmp/work', ['C:']],
    ['/tmp/work', ['x'.repeat(256)]],
    ['', ['a']],
  ])('refuses %s + %j', (root, names) => {
    expect(() => pathBelow(root, ...names)).toThrow(PathError);
  });
});

test.each([
  ['st-1', 'st-1'],
  ['a/b', 'a%2Fb'],
  ['.', '%2E'],
  ['..', '%2E%2E'],
  ['../..', '..%2F..'],
  ['a?b#c', 'a%3Fb%23c'],
  ['1.2.3', '1.2.3'],
])('urlSegment %j', (id, segment) => {
  expect(urlSegment(id)).toBe(segment);
});
