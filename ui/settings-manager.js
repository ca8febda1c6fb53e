// Settings form: loading, saving, backups and account actions.
