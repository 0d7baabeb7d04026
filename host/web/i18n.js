'use strict';
// Texts of the page itself; the host translates its own messages by Accept-Language.
const TAVLIN_TEXTS = {
  ko: { host: '공인 IPv4 주소 또는 DNS 이름 (비워 두면 자동)', terms: '인증서 발급 약관에 동의합니다', start: '직접 연결 시작', stop: '중지', quit: '종료', closed: '종료되었습니다.' },
  en: { host: 'Public IPv4 address or DNS name (leave empty to detect)', terms: 'I agree to the certificate authority terms', start: 'Start Direct Connect', stop: 'Stop', quit: 'Quit', closed: 'Closed.' },
  ja: { host: '公開IPv4アドレスまたはDNS名（空欄で自動）', terms: '証明書発行の規約に同意します', start: 'ダイレクト接続を開始', stop: '停止', quit: '終了', closed: '終了しました。' },
  es: { host: 'Dirección IPv4 pública o nombre DNS (vacío para detectarla)', terms: 'Acepto los términos de la autoridad de certificación', start: 'Iniciar conexión directa', stop: 'Detener', quit: 'Salir', closed: 'Cerrado.' },
  de: { host: 'Öffentliche IPv4-Adresse oder DNS-Name (leer für automatische Erkennung)', terms: 'Ich stimme den Bedingungen der Zertifizierungsstelle zu', start: 'Direktverbindung starten', stop: 'Beenden', quit: 'Schließen', closed: 'Geschlossen.' },
  pt: { host: 'Endereço IPv4 público ou nome DNS (vazio para detectar)', terms: 'Concordo com os termos da autoridade certificadora', start: 'Iniciar conexão direta', stop: 'Parar', quit: 'Sair', closed: 'Encerrado.' },
  fr: { host: 'Adresse IPv4 publique ou nom DNS (vide pour la détecter)', terms: 'J’accepte les conditions de l’autorité de certification', start: 'Lancer la connexion directe', stop: 'Arrêter', quit: 'Quitter', closed: 'Fermé.' },
};

function tavlinLanguage() {
  const stored = localStorage.getItem('tavlin-connect-lang');
  if (stored && TAVLIN_TEXTS[stored]) return stored;
  const browser = (navigator.language || 'ko').slice(0, 2).toLowerCase();
  return TAVLIN_TEXTS[browser] ? browser : 'en';
}

function tavlinApplyTexts(lang) {
  document.documentElement.lang = lang;
  for (const el of document.querySelectorAll('[data-i18n]')) {
    el.textContent = TAVLIN_TEXTS[lang][el.dataset.i18n];
  }
}
