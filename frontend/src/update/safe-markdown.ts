import { marked } from 'marked'
import DOMPurify from 'dompurify'

const ALLOWED_TAGS = [
  'a',
  'blockquote',
  'br',
  'code',
  'del',
  'em',
  'h1',
  'h2',
  'h3',
  'h4',
  'h5',
  'h6',
  'hr',
  'li',
  'ol',
  'p',
  'pre',
  'strong',
  'ul',
  'table',
  'thead',
  'tbody',
  'tr',
  'th',
  'td',
]

/** Release notes as HTML of a small fixed subset; links keep only http, https and mailto addresses. */
export function renderSafeMarkdown(content: string): string {
  // Without a working sanitiser the notes are shown as plain text, never as unchecked HTML.
  if (!DOMPurify.isSupported) return escapeHtml(content ?? '')
  const html = marked.parse(content ?? '', { gfm: true, breaks: true, async: false }) as string
  return DOMPurify.sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR: ['href', 'title'],
    ALLOWED_URI_REGEXP: /^(?:https?|mailto):/i,
  })
}

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`)
}
