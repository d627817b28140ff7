#pragma once
// Panels that a panel opens for the algorithms embedded in its own (an embedded reconstruction, a
// matrix input/output or a geometry algorithm): they stand in the main window's panel column next
// to their owner, cannot be closed on their own, and are deleted by their owner, which takes them
// out of the column first.
#include <QString>

namespace Kestrion
{
	class AlgorithmController;
	class DefaultControllerDecorator;
}

namespace Kestrion::CT::NestedPanels
{
	/// Puts `nested` into the column of `owner`'s main window under `title` and initialises it (the
	/// window initialises only the panels it makes itself); the frame around it, null without a
	/// main window (the panel is initialised all the same).
	DefaultControllerDecorator* show(const AlgorithmController& owner, AlgorithmController& nested, const QString& title);
	/// Takes `nested` (may be null) out of the column of `owner`'s main window, without deleting it.
	void remove(const AlgorithmController& owner, AlgorithmController* nested);
}
