// The desktop window's own pieces as the page shows them: the question asked
// before a move (what it counts, where from, in both languages) and the
// header that does not repeat the window's title.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, closePage, calls, settleTime, READY_CONFIG, SOURCE, SMALL } from './harness.js';

const env = useBrowser();

const group = (name, kind = 'photo') => ({
  files: [`${SOURCE}/100NIKON/${name}`], kind, raw: false, sidecar: false, taken: '2024-07-13T10:00:00',
  day: '2024-07-13', bytes: 1000, destination: `2024/07/13/${name}`, present: false,
});

const SURVEY = {
  photos: 3, videos: 1, sidecars: 0, files: 4, bytes: 4000, present: 0, new: 4, ignored: 0, excluded: 0,
  first: '2024-07-13T10:00:00', last: '2024-07-13T10:00:00',
  days: [{ date: '2024-07-13', groups: 4, bytes: 4000, present: 0, new: 4 }],
  groups: [group('DSC_0001.NEF'), group('DSC_0002.JPG'), group('DSC_0003.JPG'), group('MOV_0004.MP4', 'video')],
};

// The card holding the source, as the program lists the mounted cards.
const CARD = [{ name: 'NIKON D850', root: '/media/user/NIKON D850' }];

// The question and accept button of a move of the groups `kept` (by name),
// the others unchecked in the card view; Cancel is answered.
async function moveQuestion({ language, kept, onCard }) {
  const page = await openPage(env, {
    config: { ...READY_CONFIG, mode: 'move', language },
    survey: SURVEY,
    confirm: { promise: false },
    replies: { cards: { value: onCard ? CARD : [] } },
  });
  try {
    await page.waitForFunction(() => document.querySelectorAll('#card-days .tile-check').length === 4);
    await page.evaluate((names) => {
      for (const check of document.querySelectorAll('#card-days .tile-check')) {
        if (check.checked !== names.includes(check.getAttribute('aria-label'))) check.click();
      }
    }, kept);
    await page.click('#start');
    await page.waitForFunction(() => window.__fake.confirmCalls.length === 1);
    await settleTime(100);
    assert.equal((await calls(page, 'start_import')).length, 0, 'Cancel starts nothing');
    const [question] = await page.evaluate(() => window.__fake.confirmCalls);
    const [accept] = await page.evaluate(() => window.__fake.confirmAccepts);
    return { question, accept };
  } finally {
    await closePage(page);
  }
}

test('the move question counts the photos and videos chosen and says where they are deleted from', async () => {
  const ALL = ['DSC_0001.NEF', 'DSC_0002.JPG', 'DSC_0003.JPG', 'MOV_0004.MP4'];
  const cases = [
    ['en', ALL, true, 'Move 3 photos and 1 video and delete them from the card after verification?'],
    ['en', ['DSC_0003.JPG'], true, 'Move 1 photo and delete it from the card after verification?'],
    ['en', ['MOV_0004.MP4'], false, `Move 1 video and delete it from “${SOURCE}” after verification?`],
    ['en', ['DSC_0001.NEF', 'DSC_0002.JPG'], false, `Move 2 photos and delete them from “${SOURCE}” after verification?`],
    ['fr', ALL, true, 'Déplacer 3 photos et 1 vidéo et les supprimer de la carte après vérification ?'],
    ['fr', ['MOV_0004.MP4'], true, 'Déplacer 1 vidéo et la supprimer de la carte après vérification ?'],
    ['fr', ['DSC_0002.JPG'], false, `Déplacer 1 photo et la supprimer de « ${SOURCE} » après vérification ?`],
    ['fr', ['DSC_0001.NEF', 'MOV_0004.MP4'], false,
      `Déplacer 1 photo et 1 vidéo et les supprimer de « ${SOURCE} » après vérification ?`],
  ];
  for (const [language, kept, onCard, expected] of cases) {
    const { question, accept } = await moveQuestion({ language, kept, onCard });
    assert.equal(question, expected, `${language} ${kept.join(',')}`);
    assert.doesNotMatch(question, /\(s\)/);
    assert.equal(accept, language === 'en' ? 'Move and delete originals' : 'Déplacer et supprimer les originaux');
  }
});

test('the header names the program only when the window title bar does not', async () => {
  for (const viewport of [undefined, SMALL]) {
    for (const windowTitled of [false, true]) {
      const page = await openPage(env, { config: READY_CONFIG, windowTitled, viewport });
      try {
        const seen = await page.evaluate(() => {
          const box = (id) => document.querySelector(id).getBoundingClientRect();
          return {
            titled: document.documentElement.classList.contains('window-titled'),
            brand: getComputedStyle(document.querySelector('.brand')).display !== 'none'
              && document.querySelector('.brand-name').getBoundingClientRect().width > 0,
            actionsRight: Math.round(window.innerWidth - box('.top-actions').right),
            helpShown: box('#help-btn').width > 0,
          };
        });
        assert.equal(seen.titled, windowTitled);
        assert.equal(seen.brand, !windowTitled, 'the name shows once');
        // Help and the language stay at the header's right end either way.
        assert.ok(seen.helpShown);
        assert.ok(seen.actionsRight >= 0 && seen.actionsRight <= 20, JSON.stringify(seen));
      } finally {
        await closePage(page);
      }
    }
  }
});
