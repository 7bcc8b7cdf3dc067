import './styles/global.css'
import { boot } from './boot'

// The product skin is fixed for the life of the page.
document.documentElement.setAttribute('data-skin', 'quillvane')

void boot()
