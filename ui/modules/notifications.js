// Desktop notifications through the platform's Notification, as the saved
// notification settings allow.
window.ZEQ = window.ZEQ || {};
window.ZEQ.notifications = (function (ZEQ) {
    'use strict';

    // The bundle carries no /icon.png or /badge.png; the client's own mark
    // stands in for both (an SVG, which the host serves with its image type).
    const NOTIFICATION_ICON = '/assets/dorvan.svg';

    function notificationsSupported() {
        return typeof window.Notification === 'function';
    }

    // The saved notification settings (settings-manager.js): kind "task",
    // "earning" or "error".
    function notificationWanted(kind) {
        return !window.clientSettings || window.clientSettings.notifies(kind);
    }

    class NotificationManager {
        constructor() {
            this.permission = 'default';
            this.requestPermission();
        }

        // The answer becomes the permission. A platform without notifications
        // keeps "default"; a request that fails is treated as no answer.
        async requestPermission() {
            if (!notificationsSupported()) {
                return this.permission;
            }
            // An answer already on record (the host grants its own page up front)
            // is kept: a new request needs a user gesture, and one made at load
            // without it is answered "denied" whatever was granted.
            const decided = window.Notification.permission;
            if (decided === 'granted' || decided === 'denied') {
                this.permission = decided;
                return this.permission;
            }
            try {
                this.permission = await window.Notification.requestPermission();
            } catch (error) {
                console.warn('通知权限请求失败:', error && error.message);
            }
            return this.permission;
        }

        // Options may replace the icon and badge; `action` is ours, run on click
        // after the window has been brought forward.
        send(title, options = {}) {
            if (this.permission !== 'granted') {
                console.log('通知权限未授予');
                return null;
            }
            const { action, ...shown } = options;
            let notification;
            try {
                notification = new window.Notification(title, Object.assign({ icon: NOTIFICATION_ICON, badge: NOTIFICATION_ICON }, shown));
            } catch (error) {
                // A notification is feedback only: one the platform refuses must
                // not fail the task that announced itself.
                console.warn('通知显示失败:', error && error.message);
                return null;
            }
            notification.addEventListener('click', function () {
                window.focus();
                if (typeof action === 'function') {
                    action();
                }
            });
            return notification;
        }

        notifyTaskComplete(taskId, earnings) {
            if (!notificationWanted('task')) return null;
            return this.send('任务完成', {
                body: `任务 ${taskId} 已完成\n收益: ¥${earnings}`,
                tag: 'task-complete',
                action: function () { switchTab('tasks'); }
            });
        }

        notifyEarnings(amount) {
            if (!notificationWanted('earning')) return null;
            return this.send('收益到账', {
                body: `+¥${amount} ZEQ Token`,
                tag: 'earnings',
                action: function () { switchTab('earnings'); }
            });
        }

        notifyWarning(message) {
            if (!notificationWanted('error')) return null;
            return this.send('⚠️ 警告', {
                body: message,
                tag: 'warning',
                requireInteraction: true
            });
        }
    }

    // A notice through the page's notification manager, whichever instance
    // the page holds now.
    function sendNotice(title, body) {
        const notifier = window.notificationManager;
        if (notifier && typeof notifier.send === 'function') {
            notifier.send(title, { body: body });
        }
    }

    return { NotificationManager: NotificationManager, sendNotice: sendNotice };
})(window.ZEQ);
