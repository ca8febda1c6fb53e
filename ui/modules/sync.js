// The full backup: what the views hold now, in one JSON file the user keeps.
window.ZEQ = window.ZEQ || {};
window.ZEQ.sync = (function (ZEQ) {
    'use strict';

    const DAY_OF_BACKUPS_MS = 86400000;

    function listOrEmpty(value) {
        return Array.isArray(value) ? value.slice() : [];
    }

    function recordOrNull(value) {
        return ZEQ.view.isRecord(value) ? value : null;
    }

    function offerJsonDownload(value, fileName) {
        offerDownload(JSON.stringify(value, null, 2), fileName, 'application/json');
    }

    // What the views hold now, as they publish it: the wallet, referral and
    // history scripts keep the service's last answers; the sign-in token and
    // the user record stay out of the file.
    class BackupRestoreSystem {
        constructor() {
            this.autoBackupTimer = null;
        }

        createFullBackup() {
            const audit = window.auditService;
            return {
                version: '1.0.0',
                timestamp: new Date().toISOString(),
                data: {
                    settings: typeof window.collectAllSettings === 'function' ? window.collectAllSettings() : null,
                    logs: listOrEmpty(ZEQ.log.entries),
                    taskHistory: listOrEmpty(window.taskHistory),
                    walletData: recordOrNull(window.walletData),
                    referralData: recordOrNull(window.referralData),
                    auditLogs: listOrEmpty(audit && audit.auditLogs),
                    nodeId: localStorage.getItem('nodeId')
                }
            };
        }

        exportBackup() {
            const backup = this.createFullBackup();
            offerJsonDownload(backup, `zeq-backup-${Date.now()}.json`);
            ZEQ.view.log('success', '💾 完整备份已导出');
            return backup;
        }

        enableAutoBackup(interval = DAY_OF_BACKUPS_MS) {
            if (this.autoBackupTimer !== null) {
                return;
            }
            this.autoBackupTimer = setInterval(() => {
                try {
                    this.exportBackup();
                    ZEQ.view.log('info', '💾 自动备份已完成');
                } catch (error) {
                    ZEQ.view.log('error', '❌ 自动备份失败: ' + ZEQ.view.messageOf(error));
                }
            }, interval);
            ZEQ.view.log('success', '✅ 自动备份已启用');
        }

        disableAutoBackup() {
            clearInterval(this.autoBackupTimer);
            this.autoBackupTimer = null;
            ZEQ.view.log('info', '⏸️ 自动备份已禁用');
        }
    }

    return { BackupRestoreSystem: BackupRestoreSystem };
})(window.ZEQ);
