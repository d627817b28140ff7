#pragma once
// Small helpers of the host's widgets. Dialogs go through here so that no run without a screen
// ever blocks: on the offscreen and minimal platforms (and whenever answers are scripted) a dialog
// is not shown; it takes the next scripted answer, or the cancel answer when none is queued. The
// file dialogs remember the chosen location under their settings key.
#include <QString>
#include <QVariant>

#include <optional>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QSpinBox;
class QWidget;

namespace Kestrion::QtHelpers
{
	/// Sets the value without emitting the widget's change signals.
	void setSilent(QSpinBox* box, int value);
	void setSilent(QDoubleSpinBox* box, double value);
	void setSilent(QComboBox* box, int index);
	void setSilent(QCheckBox* box, bool checked);

	/// Queues the answer of the next dialog (a QString for file dialogs, a bool for questions, an
	/// int for integer input; an invalid QVariant cancels).
	void scriptAnswer(const QVariant& answer);
	/// Number of answers still queued; dropping them all.
	int scriptedAnswers();
	void clearScriptedAnswers();
	/// Whether dialogs are answered without being shown.
	bool dialogsAreScripted();

	QString getOpenFilename(QWidget* parent, const QString& settingsKey, const QString& caption, const QString& filter = {}, const QString& startDir = {});
	QString getSaveFilename(QWidget* parent, const QString& settingsKey, const QString& caption, const QString& filter = {}, const QString& startDir = {});
	QString getExistingDirectory(QWidget* parent, const QString& settingsKey, const QString& caption, const QString& startDir = {});
	/// True for yes.
	bool question(QWidget* parent, const QString& title, const QString& text);
	void information(QWidget* parent, const QString& title, const QString& text);
	/// The entered value, or nothing when cancelled.
	std::optional<int> getInt(QWidget* parent, const QString& title, const QString& label, int value, int minimum, int maximum);
}
