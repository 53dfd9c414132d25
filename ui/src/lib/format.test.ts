import { describe, expect, test } from 'vitest';
import { formatDicomDate, formatFileSize, formatPatientName, formatTimestamp } from './format';

describe('formatFileSize', () => {
  test.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [5000000000, '4768.4 MB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text);
  });
});

describe('formatDicomDate', () => {
  test.each([
    ['20240131', '31.01.2024'],
    ['2024-01-31', '2024-01-31'],
    ['2024013', '2024013'],
    ['202401311', '202401311'],
    ['', ''],
  ])('%s reads %s', (value, text) => {
    expect(formatDicomDate(value)).toBe(text);
  });

  test('a missing value is returned unchanged', () => {
    expect(formatDicomDate(undefined)).toBeUndefined();
    expect(formatDicomDate(null)).toBeNull();
  });
});

test('formatPatientName turns every ^ into a comma and a blank', () => {
  expect(formatPatientName('DOE^JOHN')).toBe('DOE, JOHN');
  expect(formatPatientName('DOE^JOHN^^DR')).toBe('DOE, JOHN, , DR');
  expect(formatPatientName('ANON')).toBe('ANON');
});

test('formatTimestamp uses the German form without leading zeros for day and month', () => {
  expect(formatTimestamp(new Date(2026, 0, 5, 7, 3, 9))).toBe('5.1.2026, 07:03:09');
  expect(formatTimestamp(new Date(2026, 11, 13, 23, 59, 0))).toBe('13.12.2026, 23:59:00');
});
