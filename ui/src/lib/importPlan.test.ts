import { describe, expect, test } from 'vitest';
import { isDicomIndex, sendableFiles } from './importPlan';

describe('isDicomIndex', () => {
  test.each([
    ['/media/cd/DICOMDIR', true],
    ['C:\\CD\\dicomdir', true],
    ['DICOMDIR', true],
    ['/media/cd/DICOMDIR.dcm', false],
    ['/media/DICOMDIR/IM0001', false],
    ['/media/cd/IMAGES/IM0001', false],
  ])('%s → %s', (path, index) => {
    expect(isDicomIndex(path)).toBe(index);
  });
});

test('sendableFiles keeps the order of the images and lists the index files apart', () => {
  expect(sendableFiles(['/a/IM1', '/a/DICOMDIR', '/a/IM2', '/b/DICOMDIR'])).toEqual({
    send: ['/a/IM1', '/a/IM2'],
    skipped: ['/a/DICOMDIR', '/b/DICOMDIR'],
  });
});
