'use strict';
// The threads that run the promise forms' calls: worker threads of the
// binding's own, each with its own koffi and its own load of the DLL, so
// that each call's last error is read on the thread that made the call
// (lib/call_thread.js). Up to kThreads calls run at once, as many as Node's
// own pool runs; more wait in order. A thread is made at the first call
// that finds none free, and keeps the process alive only while it is
// making a call.

const path = require('node:path');
const { Worker } = require('node:worker_threads');

const kThreads = 4;
const kThreadFile = path.join(__dirname, 'call_thread.js');

class CallPool {
  constructor(dllPath) {
    this._dllPath = dllPath;
    this._threads = []; // { worker, job }
    this._queue = []; // jobs not yet started
    this._pending = 0; // jobs queued or running
    this._whenIdle = null;
  }

  // Calls the export name with args (a Uint8Array for each pointer, whose
  // bytes are copied back after the call); resolves with { result,
  // winError }.
  call(name, args) {
    return new Promise((resolve, reject) => {
      this._pending += 1;
      this._queue.push({ name, args, resolve, reject });
      this._dispatch();
    });
  }

  get pending() {
    return this._pending;
  }

  // Once no call is queued or running: ends the threads, each after
  // unloading its load of the DLL, then calls done.
  closeWhenIdle(done) {
    this._whenIdle = done;
    if (this._pending === 0) this._close();
  }

  _dispatch() {
    while (this._queue.length > 0) {
      let thread = this._threads.find((t) => t.job === null);
      if (!thread) {
        if (this._threads.length >= kThreads) return;
        thread = this._startThread();
      }
      const job = this._queue.shift();
      thread.job = job;
      thread.worker.ref();
      thread.worker.postMessage({ name: job.name, args: job.args });
    }
  }

  _startThread() {
    const thread = { worker: new Worker(kThreadFile, { workerData: { path: this._dllPath } }), job: null };
    thread.worker.on('message', (reply) => {
      const { job } = thread;
      thread.job = null;
      thread.worker.unref();
      job.args.forEach((arg, i) => {
        if (arg instanceof Uint8Array) arg.set(reply.args[i]);
      });
      this._finish(job, () => job.resolve({ result: reply.result, winError: reply.winError }));
    });
    // A thread that fails (its DLL would not load, say) or ends fails its
    // call and leaves the pool; the next call makes another.
    const lost = (error) => {
      const index = this._threads.indexOf(thread);
      if (index >= 0) this._threads.splice(index, 1);
      const { job } = thread;
      thread.job = null;
      if (job) this._finish(job, () => job.reject(error));
    };
    thread.worker.on('error', lost);
    thread.worker.on('exit', (code) => lost(new Error(`a call thread of the binding ended (exit code ${code})`)));
    this._threads.push(thread);
    return thread;
  }

  _finish(job, settle) {
    this._pending -= 1;
    settle();
    if (this._pending === 0 && this._whenIdle) this._close();
    else this._dispatch();
  }

  _close() {
    const done = this._whenIdle;
    this._whenIdle = null;
    const threads = this._threads.splice(0);
    if (threads.length === 0) {
      done();
      return;
    }
    let left = threads.length;
    for (const { worker } of threads) {
      worker.removeAllListeners();
      worker.once('exit', () => {
        left -= 1;
        if (left === 0) done();
      });
      worker.on('error', () => {});
      worker.postMessage({ close: true });
    }
  }
}

module.exports = { CallPool };
