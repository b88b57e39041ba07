import { describe, expect, it } from 'vitest';
import { flag_code, flag_look, guess_country, FLAG_IMAGES } from '../../src/components/flags';

describe('flag_code and guess_country', () => {
  it.each([
    ['🇩🇪', 'de'],
    ['🇪🇺 EU', 'eu'],
    ['🇫🇲', 'fm'],
    ['🎮', null],
    ['🇩', null],
    ['', null],
    ['DE', null],
  ])('flag %j gives %j', (flag, code) => {
    expect(flag_code(flag)).toBe(code);
  });

  it.each([
    ['Germany 2', 'de'],
    ['Германия', 'de'],
    ['Голландия', 'nl'],
    ['Польша', 'pl'],
    ['Estonia', 'ee'],
    ['Великобритания', 'gb'],
    ['Англия', 'gb'],
    ['USA West', 'us'],
    ['Россия', 'ru'],
    ['Russia or Germany', 'de'],
    ['Japan', null],
  ])('name %j guesses %j', (name, code) => {
    expect(guess_country(name)).toBe(code);
  });
});

describe('flag_look', () => {
  const image = (code: string) => ({ image: FLAG_IMAGES[code] });
  it.each([
    ['', 'countries', 'Germany 2', image('de')],
    ['', 'auto', 'Germany 2', { icon: 'globe' }],
    ['🇫🇲', 'countries', 'Somewhere', { icon: 'signal' }],
    ['🇫🇲', 'auto', 'x', { icon: 'signal' }],
    ['🇪🇺', 'auto', 'Europe', image('eu')],
    ['🇩🇪', 'mobile', 'Germany', { icon: 'signal' }],
    ['🇩🇪', 'games', 'Germany', { icon: 'gamepad' }],
    ['🎮', 'countries', 'Games', { icon: 'gamepad' }],
    ['🇯🇵', 'countries', 'Germany', { icon: 'globe' }],
    ['', 'countries', 'Japan', { icon: 'globe' }],
  ])('flag %j in %s named %j', (flag, group, name, want) => {
    expect(flag_look(flag, group, name)).toEqual(want);
  });

  it('has the twelve flag images', () => {
    expect(Object.keys(FLAG_IMAGES).sort()).toEqual(['cn', 'de', 'ee', 'eu', 'fi', 'gb', 'ir', 'nl', 'pl', 'ru', 'se', 'us']);
  });
});
