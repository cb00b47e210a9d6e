// The page's contact actions: the own invite, importing an invite, the
// answers to an incoming request (accept, decline, block), resending an
// outgoing request, and the local edits of a buddy. Each hands its
// arguments to one step of the contacts (contact_answers.h,
// buddy_management.h, contact_invites.h) and answers its object or its
// text.
#pragma once

#include <vector>

namespace messenger {

struct ActionRow;

// The rows of `contact_invite`, `import_contact`, `contact_accept`,
// `contact_decline`, `contact_block`, `contact_retry`,
// `contact_local_update`, `remove_buddy`, `block_user` and `unblock_user`.
std::vector<ActionRow> contact_action_rows();

}  // namespace messenger
