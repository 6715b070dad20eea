#pragma once
// The image store: a form that is never shown and only keeps the window's
// pictures. Pictures are copied out of it by assignment; it keeps its own.

#include <QLabel>
#include <QWidget>

class TGallery_Form : public QWidget {
    Q_OBJECT
public:
    explicit TGallery_Form(QWidget* parent = nullptr);

    QLabel* OV_small_logo;      // 202 x 20
    QLabel* OV_small_upg_logo;  // 202 x 31, the title panel's logo
    QLabel* Error_Image;        // 14 x 14, the overview's error marks
    QLabel* Icon32_Image;       // 32 x 32
    QLabel* Icon64_Image;       // 64 x 64
    QLabel* Image1;             // 46 x 27
    QLabel* Image2;             // 46 x 36
    QLabel* Exclamation_Image;  // 34 x 34, message form and retry panel
};

extern TGallery_Form* Gallery_Form;
