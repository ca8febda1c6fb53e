// Money leaving the account: the one withdrawal and transfer flow that the
// wallet and earnings views both open.
//
// The flow asks for the amount and the address, asks the user to confirm,
// sends one request and reports what the service said. Nothing is booked
// here: the view reloads its figures from the service. The two views have
// always spoken to the user in their own words, so what differs between them
// (how an amount is read, the texts, what follows) is the view's part of the
// call, and the rest is this file's.
window.ZEQ = window.ZEQ || {};
window.ZEQ.wallet = (function (ZEQ) {
    'use strict';

    // The least the earnings view lets the user ask to withdraw.
    const MIN_WITHDRAWAL = 10;

    const WITHDRAW_ENDPOINT = '/users/withdraw';
    const TRANSFER_ENDPOINT = '/blockchain/wallet/transfer';
    const WITHDRAW_AMOUNT_PROMPT = '请输入提现金额（ZEQ）:';
    const WITHDRAW_ADDRESS_PROMPT = '请输入提现地址:';

    // The service charges the 0.1 ZEQ fee the confirmation names.
    function withdrawalQuestion(amountText, address) {
        return '确认提现 ' + amountText + ' ZEQ 到\n' + address + ' ?\n\n手续费: 0.1 ZEQ';
    }

    // A positive number, or null. Number() rather than parseFloat: "12abc"
    // is not an amount the user meant to send.
    function parseAmount(text) {
        if (text === null || text === undefined || String(text).trim() === '') {
            return null;
        }
        const value = Number(String(text).trim());
        return Number.isFinite(value) && value > 0 ? value : null;
    }

    // What the user typed, read the way the view reads it: {amount} or
    // {stop: true} (nothing asked for) or {refused: text}.
    function readAmount(entered, rule) {
        const blank = entered === null || entered.trim() === '';
        if (blank && rule.blankStops) {
            return { stop: true };
        }
        if (rule.minimum === undefined) {
            const amount = parseAmount(entered);
            return amount === null ? { refused: rule.invalid } : { amount: amount };
        }
        const amount = blank ? NaN : Number(entered.trim());
        return Number.isFinite(amount) && amount >= rule.minimum ? { amount: amount } : { refused: rule.invalid };
    }

    // The address typed, trimmed; '' when the user gave none.
    function askAddress(question) {
        const answer = prompt(question);
        return answer === null ? '' : answer.trim();
    }

    function logEntry(entry) {
        if (entry) {
            ZEQ.log.add(entry[0], entry[1]);
        }
    }

    // Sends the request and says what came of it: {ok} or {refusal,
    // unanswered}. The request id stays the same through callAPI's retries,
    // so a request whose reply was lost is not booked twice.
    async function send(flow, asked) {
        const body = flow.body(asked, ZEQ.view.newRequestId());
        try {
            const reply = await ZEQ.api.callAPI(flow.endpoint, 'POST', body);
            if (reply && reply.success === true) {
                return { ok: true };
            }
            return { refusal: ZEQ.view.replyError(reply, flow.fallback), unanswered: false };
        } catch (error) {
            if (flow.thrownToConsole) {
                console.error(flow.thrownToConsole, error);
            }
            const text = ZEQ.view.errorText(error);
            // A view may read the error as a refusal without text, and so
            // give its fallback for an empty one.
            const refusal = flow.thrownAsRefusal ? ZEQ.view.replyError({ error: text }, flow.fallback) : text;
            // A rate refusal is an answer: the request was not taken.
            return { refusal: refusal, unanswered: !refusal.includes('过于频繁') };
        }
    }

    // One money request from first dialog to last. `flow` names the
    // endpoint, the dialogs' questions and the view's texts and follow-ups:
    //   order: 'amount' or 'address' (which is asked first);
    //   amountPrompt, addressPrompt, amountRule (see readAmount);
    //   amountAccepted(asked), confirm(asked), sending(asked): log entries
    //     [level, text] or the question (asked: {entered, amount, address});
    //   body(asked, requestId), endpoint, fallback, thrownAsRefusal,
    //     thrownToConsole (the console line's start for a thrown error);
    //   failed(refusal), done: {log, alert};
    //   afterSuccess(), afterUnanswered(): awaited when they return a promise.
    async function request(flow) {
        const asked = { entered: null, amount: null, address: '' };
        if (flow.order === 'address') {
            asked.address = askAddress(flow.addressPrompt);
            if (!asked.address) return;
        }
        asked.entered = prompt(flow.amountPrompt);
        const read = readAmount(asked.entered, flow.amountRule);
        if (read.stop) return;
        if (read.refused) {
            alert(read.refused);
            return;
        }
        asked.amount = read.amount;
        if (flow.amountAccepted) logEntry(flow.amountAccepted(asked));
        if (flow.order !== 'address') {
            asked.address = askAddress(flow.addressPrompt);
            if (!asked.address) return;
        }
        if (!confirm(flow.confirm(asked))) return;
        if (flow.sending) logEntry(flow.sending(asked));

        const outcome = await send(flow, asked);
        if (outcome.ok) {
            logEntry(flow.done.log);
            alert(flow.done.alert);
            await flow.afterSuccess();
            return;
        }
        const report = flow.failed(outcome.refusal);
        logEntry(report.log);
        alert(report.alert);
        // Without an answer the request may still have been booked: the view
        // shows what the service holds now.
        if (outcome.unanswered && flow.afterUnanswered) {
            await flow.afterUnanswered();
        }
    }

    // A withdrawal to an address the user types: the view gives what its
    // dialogs have always said (see request) beyond the shared questions.
    function withdraw(flow) {
        return request(Object.assign({
            order: 'amount',
            endpoint: WITHDRAW_ENDPOINT,
            amountPrompt: WITHDRAW_AMOUNT_PROMPT,
            addressPrompt: WITHDRAW_ADDRESS_PROMPT
        }, flow));
    }

    // A transfer to another wallet: the address is asked for first.
    function transfer(flow) {
        return request(Object.assign({
            order: 'address',
            endpoint: TRANSFER_ENDPOINT,
            addressPrompt: '请输入收款地址:',
            amountPrompt: '请输入转账金额（ZEQ）:',
            confirm: function (asked) {
                return '确认转账 ' + asked.entered.trim() + ' ZEQ 到\n' + asked.address + ' ?';
            }
        }, flow));
    }

    return {
        MIN_WITHDRAWAL: MIN_WITHDRAWAL,
        WITHDRAW_ENDPOINT: WITHDRAW_ENDPOINT,
        parseAmount: parseAmount,
        withdrawalQuestion: withdrawalQuestion,
        withdraw: withdraw,
        transfer: transfer
    };
})(window.ZEQ);
