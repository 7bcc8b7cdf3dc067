/// <reference types="vite/client" />
declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}
declare module 'virtual:tabler-outline-subset' {
  const nodes: Record<string, [string, Record<string, string>][]>
  export default nodes
}
