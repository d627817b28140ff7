#pragma once
// The dialog in which the user chooses and runs an optimiser for an optimising algorithm. This
// stand-in keeps what it is given (parameters, rigid-parameter switch, update mode) for the panels
// that set it up, and offers the two signals panels connect to.
#include "host/gui/AlgorithmController.h"

#include <QDialog>

#include <memory>
#include <string>
#include <vector>

namespace Kestrion
{
	class MaskEditor;
	class Optimizer;

	class OptimizationDialog : public QDialog
	{
		Q_OBJECT
	public:
		struct ParameterEntry
		{
			std::string name;
			bool enabled;
			bool logarithmic;
		};

		explicit OptimizationDialog(QWidget* parent = nullptr);
		void setAlwaysUpdateGUI(bool on) { m_alwaysUpdate = on; }
		bool alwaysUpdatesGUI() const { return m_alwaysUpdate; }
		void addParameter(const std::string& name, bool enabled, bool logarithmic) { m_parameters.push_back({name, enabled, logarithmic}); }
		void addRigidParameters(bool enabled);
		const std::vector<ParameterEntry>& parameters() const { return m_parameters; }
		void clearParameters() { m_parameters.clear(); }
		/// The optimiser the dialog configures and runs (shared with the algorithm).
		void setOptimizer(std::shared_ptr<Optimizer> optimizer) { m_optimizer = std::move(optimizer); }
		std::shared_ptr<Optimizer> optimizer() const { return m_optimizer; }
		/// The optimiser of the dialog's current choices; `fresh` asks for a new one where the host
		/// would build it. The stand-in has no choices of its own and hands out the one it was given.
		std::shared_ptr<Optimizer> createOptimizer(bool) const { return m_optimizer; }
		/// Applies a result of an earlier study (the user picking one emits selectResult).
		void evaluateStudyResult(int index) { m_evaluatedResult = index; }
		/// The study result applied last; -1 before any.
		int evaluatedStudyResult() const { return m_evaluatedResult; }

	signals:
		void run();
		void selectResult(int index);

	private:
		bool m_alwaysUpdate = false;
		int m_evaluatedResult = -1;
		std::vector<ParameterEntry> m_parameters;
		std::shared_ptr<Optimizer> m_optimizer;
	};

	/// The segmentation library's mask editor panel: an empty panel here, that takes a selection.
	class MaskEditorController : public QWidget, public AlgorithmController
	{
		Q_OBJECT
	public:
		/// The editor is not owned; it may be null.
		explicit MaskEditorController(MaskEditor* editor = nullptr, QWidget* parent = nullptr)
			: QWidget(parent)
			, AlgorithmController(nullptr)
			, m_editor(editor)
		{
		}
		QWidget* widget() override { return this; }
		MaskEditor* editor() const { return m_editor; }
		int selectionChanges() const { return m_selectionChanges; }

	public slots:
		void selectionChanged() { ++m_selectionChanges; }

	private:
		MaskEditor* m_editor;
		int m_selectionChanges = 0;
	};
}
