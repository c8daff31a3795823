import './styles.css';
import { startPage } from './start';

const container = document.getElementById('root');
if (container) startPage(container);
