#include "host/gui/QtHelpers.h"

#include "host/core/Log.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QSettings>
#include <QSignalBlocker>
#include <QSpinBox>

#include <deque>

namespace Kestrion::QtHelpers
{
	namespace
	{
		std::deque<QVariant>& answers()
		{
			static std::deque<QVariant> queue;
			return queue;
		}

		/// The next scripted answer; an invalid one (cancel) when none is queued.
		QVariant nextAnswer(const char* dialog)
		{
			if (answers().empty())
			{
				Log::log(Log::Warning, "QtHelpers", std::string("No answer for the ") + dialog + " dialog without a screen: cancelled.");
				return {};
			}
			QVariant answer = answers().front();
			answers().pop_front();
			return answer;
		}

		QString remembered(const QString& key, const QString& startDir)
		{
			return startDir.isEmpty() ? QSettings().value("QtHelpers/" + key).toString() : startDir;
		}

		QString remember(const QString& key, const QString& chosen)
		{
			if (!chosen.isEmpty() && !key.isEmpty())
				QSettings().setValue("QtHelpers/" + key, QFileInfo(chosen).absolutePath());
			return chosen;
		}

		QString fileAnswer(const char* dialog) { return nextAnswer(dialog).toString(); }
	}

	void setSilent(QSpinBox* box, int value)
	{
		const QSignalBlocker block(box);
		box->setValue(value);
	}

	void setSilent(QDoubleSpinBox* box, double value)
	{
		const QSignalBlocker block(box);
		box->setValue(value);
	}

	void setSilent(QComboBox* box, int index)
	{
		const QSignalBlocker block(box);
		box->setCurrentIndex(index);
	}

	void setSilent(QCheckBox* box, bool checked)
	{
		const QSignalBlocker block(box);
		box->setChecked(checked);
	}

	void scriptAnswer(const QVariant& answer) { answers().push_back(answer); }

	int scriptedAnswers() { return int(answers().size()); }

	void clearScriptedAnswers() { answers().clear(); }

	bool dialogsAreScripted()
	{
		const QString platform = QGuiApplication::platformName();
		return !answers().empty() || platform == "offscreen" || platform == "minimal" || platform.isEmpty();
	}

	QString getOpenFilename(QWidget* parent, const QString& settingsKey, const QString& caption, const QString& filter, const QString& startDir)
	{
		if (dialogsAreScripted())
			return remember(settingsKey, fileAnswer("open file"));
		return remember(settingsKey, QFileDialog::getOpenFileName(parent, caption, remembered(settingsKey, startDir), filter));
	}

	QString getSaveFilename(QWidget* parent, const QString& settingsKey, const QString& caption, const QString& filter, const QString& startDir)
	{
		if (dialogsAreScripted())
			return remember(settingsKey, fileAnswer("save file"));
		return remember(settingsKey, QFileDialog::getSaveFileName(parent, caption, remembered(settingsKey, startDir), filter));
	}

	QString getExistingDirectory(QWidget* parent, const QString& settingsKey, const QString& caption, const QString& startDir)
	{
		if (dialogsAreScripted())
		{
			const QString chosen = fileAnswer("folder");
			if (!chosen.isEmpty() && !settingsKey.isEmpty())
				QSettings().setValue("QtHelpers/" + settingsKey, chosen);
			return chosen;
		}
		const QString chosen = QFileDialog::getExistingDirectory(parent, caption, remembered(settingsKey, startDir));
		if (!chosen.isEmpty() && !settingsKey.isEmpty())
			QSettings().setValue("QtHelpers/" + settingsKey, chosen);
		return chosen;
	}

	bool question(QWidget* parent, const QString& title, const QString& text)
	{
		if (dialogsAreScripted())
			return nextAnswer("question").toBool();
		return QMessageBox::question(parent, title, text) == QMessageBox::Yes;
	}

	void information(QWidget* parent, const QString& title, const QString& text)
	{
		if (dialogsAreScripted())
		{
			// An information box needs no answer; a queued one is taken so scripts stay in step.
			if (!answers().empty())
				answers().pop_front();
			Log::log(Log::Info, "QtHelpers", (title + ": " + text).toStdString());
			return;
		}
		QMessageBox::information(parent, title, text);
	}

	std::optional<int> getInt(QWidget* parent, const QString& title, const QString& label, int value, int minimum, int maximum)
	{
		if (dialogsAreScripted())
		{
			const QVariant answer = nextAnswer("integer");
			bool ok = false;
			const int v = answer.toInt(&ok);
			if (!answer.isValid() || !ok)
				return std::nullopt;
			return std::clamp(v, minimum, maximum);
		}
		bool ok = false;
		const int v = QInputDialog::getInt(parent, title, label, value, minimum, maximum, 1, &ok);
		return ok ? std::optional<int>(v) : std::nullopt;
	}
}
