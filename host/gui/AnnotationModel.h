#pragma once
// The annotations the host holds, each tied to a data item (or to none), in the order added; it
// owns them. Annotations of a data item go when the item is removed from the data model.
#include "host/gui/Manipulators.h"
#include "host/lib/GlObject.h"

#include <QObject>

#include <memory>
#include <vector>

namespace Kestrion
{
	class Data;
	class GlAnnotation;

	class AnnotationModel : public QObject
	{
		Q_OBJECT
	public:
		using QObject::QObject;
		~AnnotationModel() override;

		/// Takes the annotation (null is ignored and gives null).
		GlAnnotation* add(std::unique_ptr<GlAnnotation> annotation, const Data* data = nullptr);
		/// Announces and deletes the annotation; false when the model does not hold it.
		bool remove(const GlAnnotation* annotation);
		/// Deletes every annotation of the data.
		void removeAnnotationsOf(const Data* data);

		/// The annotations of the data, in the order added; hidden ones only with `includeHidden`.
		std::vector<GlAnnotation*> getAnnotations(const Data* data, bool includeHidden = true) const;
		/// The data an annotation belongs to (null for none or an unknown annotation).
		const Data* dataOf(const GlAnnotation* annotation) const;
		/// The frame of its data an annotation was made on (a shot of a projection set); -1 when it
		/// belongs to the data as a whole or the model does not hold it.
		int frameOf(const GlAnnotation* annotation) const;
		/// False when the model does not hold the annotation.
		bool setFrameOf(const GlAnnotation* annotation, int frame);
		int size() const { return int(m_entries.size()); }

		/// The manipulator the user edits the annotation with: boxes get a box manipulator,
		/// point-based annotations a point manipulator; null for other kinds. The caller owns it.
		static std::unique_ptr<Manipulator> createDefaultManipulator(GlAnnotation* annotation);

	signals:
		void annotationAdded(Kestrion::GlAnnotation* annotation);
		void annotationAboutToBeRemoved(Kestrion::GlAnnotation* annotation);

	private:
		struct Entry
		{
			std::unique_ptr<GlAnnotation> annotation;
			const Data* data;
			int frame = -1;
		};
		std::vector<Entry> m_entries;
	};
}
