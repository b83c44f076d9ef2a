'use strict';
// koffi, the binding's one dependency. `npm install FOLDER` links the folder
// into node_modules without installing its dependencies (npm's rule for a
// folder), so that requiring koffi then fails where the binding's folder has
// none of its own: the error says what to do instead.

const { codedError } = require('./errors');

function missingKoffi(cause) {
  return codedError(Error, 'QUARN_DEPENDENCY_MISSING',
    'The quarn package cannot find its dependency koffi. npm installs a folder (npm install FOLDER) as a link, '
    + 'without the folder\'s dependencies. Install the package file instead (npm install '
    + 'bindings/quarn-node-VERSION.tgz from the kit), or copy the folder with its dependencies '
    + '(npm install --install-links FOLDER), or run npm install in the folder itself.',
    { cause });
}

try {
  module.exports = require('koffi');
} catch (cause) {
  if (cause.code === 'MODULE_NOT_FOUND' && String(cause.message).includes('\'koffi\'')) throw missingKoffi(cause);
  throw cause;
}
