// Service access: the one service address, the one time-out for a request,
// and the two clients the page has always offered on top of them (callAPI,
// which the views use, and APIClient, which the automation route uses). Each
// keeps its own retries, error texts and idea of what the time-out covers.
window.ZEQ = window.ZEQ || {};

(function (ZEQ) {
    // The address the host is built with; a plain browser falls back to it.
    const DEFAULT_SERVICE_URL = 'http://127.0.0.1:8790/api/v1';

    // The address the host injected, if any.
    function hostAddress() {
        return window.ZEQ_CONFIG && window.ZEQ_CONFIG.serviceUrl;
    }

    // The client's settings. Power saving writes 60000 into both periods; the
    // automation route reads them when its loops start.
    const PRODUCTION_CONFIG = {
        BASE_URL: hostAddress() || DEFAULT_SERVICE_URL,
        TIMEOUT: 30000,
        RETRY_TIMES: 3,
        RETRY_DELAY: 1000,
        HEARTBEAT_INTERVAL: 30000,
        TASK_PULL_INTERVAL: 30000
    };

    // Where every request of the page goes: the settled address (which a
    // page may change through PRODUCTION_CONFIG), else the host's, else what
    // the caller falls back to; callers differ only once it has been cleared.
    function serviceAddress(fallback) {
        return PRODUCTION_CONFIG.BASE_URL || hostAddress() || fallback;
    }

    // The host part of an address for the log; the address itself when it is no URL.
    function serviceHost(address) {
        try {
            return new URL(address).host;
        } catch (e) {
            return address;
        }
    }

    // Sends one request that is given up on after `ms`. `read`, when given,
    // works on the reply inside the same time-out, so a service that stalls
    // mid-reply is given up on like one that never answers. A time-out
    // rejects with 请求超时 (marked `timedOut`) instead of the engine's abort
    // text ("signal is aborted without reason"), which means nothing to the user.
    async function fetchWithin(url, init, ms, read) {
        const controller = new AbortController();
        let timedOut = false;
        const timer = setTimeout(function () {
            timedOut = true;
            controller.abort();
        }, ms);
        try {
            const response = await fetch(url, Object.assign({}, init, { signal: controller.signal }));
            return read ? await read(response) : response;
        } catch (error) {
            if (!timedOut) {
                throw error;
            }
            const timeout = new Error('请求超时');
            timeout.timedOut = true;
            throw timeout;
        } finally {
            clearTimeout(timer);
        }
    }

    function isTimeout(error) {
        return Boolean(error && error.timedOut === true);
    }

    function authHeaders(token, customHeaders) {
        const headers = Object.assign({ 'Content-Type': 'application/json' }, customHeaders);
        if (token) {
            headers.Authorization = 'Bearer ' + token;
        }
        return headers;
    }

    // The transport both clients send through: a JSON body when there is one.
    function exchange(url, method, body, headers, timeout, read) {
        const init = { method: method, headers: headers };
        if (body !== null && body !== undefined) {
            init.body = JSON.stringify(body);
        }
        return fetchWithin(url, init, timeout, read);
    }

    function waitFor(ms) {
        return new Promise(function (resolve) { setTimeout(resolve, ms); });
    }

    // Seconds from a Retry-After header; a missing or unreadable value gives the fallback.
    function retryAfterSeconds(response, fallback) {
        const seconds = parseInt(response.headers.get('Retry-After'), 10);
        return Number.isFinite(seconds) && seconds >= 0 ? seconds : fallback;
    }

    // What to do when the service refuses the session; the session module says.
    let sessionExpiredHandler = function () {};

    function onSessionExpired(handler) {
        sessionExpiredHandler = handler;
    }

    // ---- callAPI ----

    const API_TIMEOUT = 10000;
    const MAX_RETRY = 3;

    // callAPI's address is settled once, on first use, after every script of
    // the page has run; a later change of PRODUCTION_CONFIG does not move it.
    let callBase;

    function callBaseUrl() {
        if (callBase === undefined) {
            callBase = serviceAddress(undefined);
        }
        return callBase;
    }

    async function readCallReply(response) {
        if (response.status === 429) {
            throw new Error('请求过于频繁，请' + retryAfterSeconds(response, 60) + '秒后重试');
        }
        if (response.status === 401) {
            localStorage.removeItem('token');
            sessionExpiredHandler();
            throw new Error('登录已过期，请重新登录');
        }
        const data = await response.json();
        if (response.ok) {
            return data;
        }
        throw new Error((data && (data.error || data.message)) || '请求失败');
    }

    // One exchange. The token is read for every attempt: a 401 on one call
    // drops it for all later ones.
    function sendServiceRequest(endpoint, method, body, timeout = API_TIMEOUT) {
        const headers = authHeaders(localStorage.getItem('token'));
        return exchange(callBaseUrl() + endpoint, method, body, headers, timeout, readCallReply);
    }

    async function callAPI(endpoint, method = 'GET', body = null, retryCount = 0, timeout = API_TIMEOUT) {
        try {
            return await sendServiceRequest(endpoint, method, body, timeout);
        } catch (error) {
            // Retrying a rate refusal would only earn another one.
            const rateLimited = String(error && error.message).includes('过于频繁');
            if (rateLimited || retryCount >= MAX_RETRY) {
                throw error;
            }
            console.warn('重试 ' + (retryCount + 1) + '/' + MAX_RETRY + ': ' + endpoint);
            await waitFor(1000 * (retryCount + 1));
            return callAPI(endpoint, method, body, retryCount + 1, timeout);
        }
    }

    // ---- APIClient ----

    class APIClient {
        constructor() {
            this.baseURL = serviceAddress(DEFAULT_SERVICE_URL);
            this.token = localStorage.getItem('token') || '';
        }

        setToken(token) {
            this.token = token;
            localStorage.setItem('token', token);
        }

        getToken() {
            return this.token || localStorage.getItem('token');
        }

        clearToken() {
            this.token = '';
            localStorage.removeItem('token');
        }

        getHeaders(customHeaders = {}) {
            return authHeaders(this.getToken(), customHeaders);
        }

        async request(endpoint, options = {}) {
            const method = options.method || 'GET';
            const body = options.body === undefined ? null : options.body;
            const retryTimes = options.retryTimes === undefined ? PRODUCTION_CONFIG.RETRY_TIMES : options.retryTimes;
            const timeout = options.timeout === undefined ? PRODUCTION_CONFIG.TIMEOUT : options.timeout;
            const url = String(endpoint).startsWith('http') ? endpoint : this.baseURL + endpoint;

            for (let attempt = 0; attempt <= retryTimes; attempt++) {
                try {
                    const response = await this.sendOnce(url, method, body, options.headers, timeout);
                    if (response.status === 429) {
                        const seconds = retryAfterSeconds(response, 5);
                        // A last attempt refused for rate gives the caller an error
                        // rather than a promise that settles with nothing.
                        if (attempt === retryTimes) {
                            throw new Error('请求过于频繁，请' + seconds + '秒后重试');
                        }
                        await waitFor(seconds * 1000);
                        continue;
                    }
                    const data = await response.json();
                    if (!response.ok) {
                        throw new Error((data && data.message) || 'HTTP ' + response.status);
                    }
                    return data;
                } catch (error) {
                    console.error('API请求失败 (尝试 ' + (attempt + 1) + '/' + (retryTimes + 1) + '):', error);
                    if (attempt === retryTimes) {
                        throw error;
                    }
                    await waitFor(PRODUCTION_CONFIG.RETRY_DELAY * (attempt + 1));
                }
            }
        }

        // One exchange; only the wait for the reply's headers is timed.
        async sendOnce(url, method, body, customHeaders, timeout) {
            const response = await exchange(url, method, body, this.getHeaders(customHeaders), timeout);
            if (response.status === 401) {
                this.clearToken();
                window.location.hash = '#/login';
                throw new Error('未授权，请重新登录');
            }
            return response;
        }

        get(endpoint, options = {}) {
            return this.request(endpoint, Object.assign({}, options, { method: 'GET' }));
        }

        post(endpoint, body, options = {}) {
            return this.request(endpoint, Object.assign({}, options, { method: 'POST', body: body }));
        }

        put(endpoint, body, options = {}) {
            return this.request(endpoint, Object.assign({}, options, { method: 'PUT', body: body }));
        }

        delete(endpoint, options = {}) {
            return this.request(endpoint, Object.assign({}, options, { method: 'DELETE' }));
        }
    }

    ZEQ.api = {
        DEFAULT_SERVICE_URL: DEFAULT_SERVICE_URL,
        API_TIMEOUT: API_TIMEOUT,
        config: PRODUCTION_CONFIG,
        serviceAddress: serviceAddress,
        serviceHost: serviceHost,
        callBaseUrl: callBaseUrl,
        fetchWithin: fetchWithin,
        isTimeout: isTimeout,
        onSessionExpired: onSessionExpired,
        sendServiceRequest: sendServiceRequest,
        callAPI: callAPI,
        APIClient: APIClient
    };
})(window.ZEQ);
