#pragma once
// The dialog in which the user chooses and runs an optimiser for an optimising algorithm. This
// stand-in keeps what it is given (parameters, rigid-parameter switch, update mode) for the panels
// that set it up, and offers the two signals panels connect to.
#include <QDialog>

#include <memory>
#include <string>
#include <vector>

namespace Kestrion
{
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
		/// Chooses a result of an earlier study and announces it.
		void evaluateStudyResult(int index) { emit selectResult(index); }

	signals:
		void run();
		void selectResult(int index);

	private:
		bool m_alwaysUpdate = false;
		std::vector<ParameterEntry> m_parameters;
		std::shared_ptr<Optimizer> m_optimizer;
	};

	/// The segmentation library's mask editor panel: an empty panel here, that takes a selection.
	class MaskEditorController : public QWidget
	{
		Q_OBJECT
	public:
		using QWidget::QWidget;
		int selectionChanges() const { return m_selectionChanges; }

	public slots:
		void selectionChanged() { ++m_selectionChanges; }

	private:
		int m_selectionChanges = 0;
	};
}
