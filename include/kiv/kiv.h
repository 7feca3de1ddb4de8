#pragma once

// The whole public interface of kiv in one include.

#include "kiv/agent_run.h"
#include "kiv/agent_state.h"
#include "kiv/doctor.h"
#include "kiv/errors.h"
#include "kiv/exec.h"
#include "kiv/forget.h"
#include "kiv/home.h"
#include "kiv/ids.h"
#include "kiv/inbox.h"
#include "kiv/list.h"
#include "kiv/listen.h"
#include "kiv/log.h"
#include "kiv/outcomes.h"
#include "kiv/perch_hold.h"
#include "kiv/ring.h"
#include "kiv/send.h"
#include "kiv/stop.h"
#include "kiv/time_text.h"
#include "kiv/version.h"
#include "kiv/whoami.h"
