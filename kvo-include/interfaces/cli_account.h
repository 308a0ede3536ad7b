/* cli_account.h: CLI accounts, their home directories and priv links. */
#ifndef KVO_CLI_ACCOUNT_H
#define KVO_CLI_ACCOUNT_H

#include "kvo_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the account's CLI home directory. Zero on success. */
int create_cli_user_home(const char *account, int flags,
                         const char *descriptor);

/*
 * Makes a new link to the account's priv file and stores the cookie that
 * names it through cookie. Nonzero on success, zero on failure.
 */
int cli_link_priv_file(const char *account, uint64_t *cookie);

/* Removes the priv link that cookie names. */
int cli_remove_priv_link(const char *account, uint64_t cookie);

#ifdef __cplusplus
}
#endif

#endif /* KVO_CLI_ACCOUNT_H */
