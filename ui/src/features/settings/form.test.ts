import { describe, expect, test } from 'vitest';
import {
  configFromForm,
  echoRequestFromForm,
  formFromConfig,
  legalUrl,
  parseBase10,
  textOrNull,
} from './form';

describe('form values from the settings', () => {
  test('an empty record shows the defaults', () => {
    const f = formFromConfig({});
    expect(f).toMatchObject({
      historyDays: '30',
      errorDays: '90',
      dicomPort: '104',
      importMode: 'portal',
      downloadDir: '',
      backendUrl: '',
    });
  });

  test.each([
    [{ historyDays: 0 }, 'historyDays', '0'],
    [{ dicomPort: 0 }, 'dicomPort', '104'],
    [{ dicomPort: 11112 }, 'dicomPort', '11112'],
    [{ importMode: '' }, 'importMode', 'portal'],
    [{ importMode: 'dicom' }, 'importMode', 'dicom'],
    [{ errorDays: null }, 'errorDays', '90'],
  ] as const)('%j shows %s as %s', (config, key, shown) => {
    expect(formFromConfig(config)[key]).toBe(shown);
  });
});

describe('the saved record', () => {
  test('holds all 13 keys, trimmed, empty texts as null', () => {
    const f = { ...formFromConfig({}), downloadDir: '  /data  ', localAet: '   ', dicomAet: ' PACS ' };
    const c = configFromForm(f);
    expect(Object.keys(c).sort()).toEqual(
      [
        'backendToken', 'backendUrl', 'dicomAet', 'dicomHost', 'dicomPort', 'downloadDir',
        'errorDays', 'errorDir', 'historyDays', 'historyDir', 'importMode', 'localAet', 'tmpDir',
      ],
    );
    expect(c).toMatchObject({
      downloadDir: '/data',
      localAet: null,
      dicomAet: 'PACS',
      historyDays: 30,
      errorDays: 90,
      dicomPort: 104,
      importMode: 'portal',
      backendUrl: null,
    });
  });

  test.each([
    ['https://praxis.example/', 'https://praxis.example'],
    ['https://praxis.example/   ', 'https://praxis.example'],
    ['https://praxis.example//', 'https://praxis.example/'],
    ['  https://praxis.example  ', 'https://praxis.example'],
    ['/', null],
    ['', null],
  ])('backend URL %j is saved as %j', (typed, saved) => {
    expect(configFromForm({ ...formFromConfig({}), backendUrl: typed }).backendUrl).toBe(saved);
  });

  test.each([
    ['30', 30],
    ['7.9', 7],
    [' 12', 12],
    ['-5', -5],
    ['1e3', 1],
    ['', null],
    ['abc', null],
  ])('number text %j is sent as %j', (typed, sent) => {
    expect(parseBase10(typed)).toBe(sent);
  });

  test('textOrNull', () => {
    expect(textOrNull(' a ')).toBe('a');
    expect(textOrNull(' \t')).toBeNull();
  });
});

describe('the tests of the settings screen', () => {
  test('the echo request uses the form as typed, with 104 for a missing or zero port', () => {
    const f = { ...formFromConfig({}), dicomAet: '   ', dicomHost: ' 10.0.0.5 ', localAet: '' };
    expect(echoRequestFromForm({ ...f, dicomPort: 'x' })).toEqual({
      aet: '',
      host: '10.0.0.5',
      port: 104,
      localAet: null,
    });
    expect(echoRequestFromForm({ ...f, dicomPort: '0' }).port).toBe(104);
    expect(echoRequestFromForm({ ...f, dicomPort: '4242', localAet: ' BRIDGE ' })).toMatchObject({
      port: 4242,
      localAet: 'BRIDGE',
    });
  });

  test('the connection test asks the public legal endpoint', () => {
    expect(legalUrl(' http://portal:8080/ ')).toBe('http://portal:8080/api/settings/public/legal');
  });
});
