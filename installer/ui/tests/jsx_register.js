// Registers the page's module hooks: node --import ./tests/jsx_register.js --test ...
import { register } from 'node:module';

register('./jsx_hooks.js', import.meta.url);
