#pragma once
// The panel of the GPU 2D/3D registration: the generic parameter panel, plus DRR views (one, or
// one per shot with "multipleDRRs") that show each DRR over its shot and its weight image, or the
// per-pixel similarity image; the similarity of the current geometry in the status bar; "Show
// weights", "Show similarity", "Copy DRR" and "Reset"; the optimisation dialog kept in step with
// the registration's parameter mode; and the shots' geometry editor, connected both ways.
//
// The DRRs of one registration can be shown while another is optimised (setRegDRR,
// setRegOptimize): a multi-resolution registration shows and optimises one level at a time.
// Every refresh runs with the shots' selection signal blocked, so that the panel's own changes of
// the selection and of the shown data never re-enter it.
#include "host/gui/DefaultAlgorithmController.h"

#include <QList>

#include <memory>
#include <string>
#include <vector>

class QCheckBox;

namespace Kestrion
{
	class Data;
	class ImageView2D;
	class OptimizationDialog;
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class ConeBeamGeometryController;
	class Gl2D3DRegistration;

	class Gl2D3DRegistrationController : public DefaultAlgorithmController
	{
		Q_OBJECT
	public:
		explicit Gl2D3DRegistrationController(Gl2D3DRegistration* registration);
		~Gl2D3DRegistrationController() override;

		void init() override;
		void updatePropertiesWidget() override;

		/// Refreshes the similarity read-out and every DRR view.
		void selectionChanged();
		/// Shows the DRRs, weights and similarity of `registration` (the views follow its shots).
		void setRegDRR(Gl2D3DRegistration& registration);
		/// The registration that compute optimises; its optimiser goes into the dialog.
		void setRegOptimize(Gl2D3DRegistration& registration);
		/// Runs the optimised registration's compute directly, without the host's bookkeeping.
		void computeSilent();
		/// The volume moved: refreshes when the registration places the volume by its matrix.
		void transformationChanged(const Data* data);

		Gl2D3DRegistration* registration() const { return m_registration; }
		Gl2D3DRegistration* regDRR() const { return m_regDRR; }
		Gl2D3DRegistration* regOptimize() const { return m_regOptimize; }
		QCheckBox* showWeightsBox() const { return m_showWeightsBox; }
		QCheckBox* showSimilarityBox() const { return m_showSimilarityBox; }
		ConeBeamGeometryController* geometryController() const { return m_geometryController.get(); }
		/// The panel of the geometry-generator algorithm opened on the shots (not owned); null when none.
		AlgorithmController* geometryAlgorithmController() const { return m_geometryAlgorithmController; }
		const std::vector<std::unique_ptr<SharedImageSet>>& shotSets() const { return m_shotSets; }

	signals:
		void geometryChanged();

	public slots:
		void onGeometryChanged();
		void onWeightsChanged();
		/// The first DRR view (null before init()).
		ImageView2D* view() const;
		QList<ImageView2D*> views() const;
		void setMultipleDRRs(bool multipleDRRs);
		/// Weight set `which`; null for an index outside the weight sets.
		SharedImageSet* weightImage(int which) const;
		void onCompute() override;

	protected:
		void onAlgorithmParametersChanged() override;
		void onParameterChanged(const std::string& key) override;

	private:
		void onShowWeights(bool show);
		void onShowSimilarity(bool show);
		void onCopyDrr();
		void onReset();
		void onParameterModeChanged();
		void onDisplayOptionsChanged();
		/// A fresh default optimiser of the registration for the dialog.
		void renewOptimizer();
		/// A new 2D view of the display, mirrored like the display's first 2D view; null without display.
		ImageView2D* newDrrView();
		/// Takes the view out of the display and deletes it.
		void dropView(ImageView2D* view);
		/// Frame of `registration`'s shots that the views show when there is one view.
		static int focusFrame(const Gl2D3DRegistration& registration);
		/// Windows a DRR that has not been windowed yet.
		void prepareWindowing(SharedImageSet& drr, int index);
		void updateDisplay();

		Gl2D3DRegistration* m_registration;
		/// Set once init() has built what the refreshes draw into.
		bool m_ready = false;
		bool m_multipleDRRs = false;
		QCheckBox* m_showSimilarityBox = nullptr;
		QCheckBox* m_showWeightsBox = nullptr;
		Gl2D3DRegistration* m_regDRR;
		Gl2D3DRegistration* m_regOptimize;
		std::unique_ptr<ConeBeamGeometryController> m_geometryController;
		std::vector<ImageView2D*> m_drrViews;
		AlgorithmController* m_geometryAlgorithmController = nullptr;
		std::vector<std::unique_ptr<SharedImageSet>> m_shotSets;
		std::vector<std::unique_ptr<SharedImageSet>> m_weightSets;
		/// The dialog this panel made when the host base has none.
		std::unique_ptr<OptimizationDialog> m_ownDialog;
	};
}
